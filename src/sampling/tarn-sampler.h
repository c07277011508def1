// Library-internal side of the samplers: candidate-array helpers, the random-number helpers of the
// seeded samplers, the state prefix of backend-capable samplers, the chain state and the hooks the
// inference context calls for backend sampling.
#pragma once

#include "tarn.h"

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// ---- candidate arrays ----

// Fills prob of every candidate (softmax over the logits); with do_sort also sorts by logit.
void tarn_sampler_softmax(tarn_candidate_array * cur_p, bool do_sort);
// Moves the n largest candidates to the front in descending order; size = n, sorted = true.
void tarn_candidates_partial_sort_inplace(tarn_candidate_array * cur_p, int n);
// Writes at least npartial candidates into out, the first npartial being the largest in descending
// order (bucket method); the array is not changed.
void tarn_candidates_partial_sort(const tarn_candidate_array * cur_p, int npartial,
                                  std::vector<tarn_token_candidate> & out);
// Largest logit of a non-empty array (independent partial maxima: the scan is load-bound).
float tarn_candidates_max_logit(const tarn_candidate_array * cur_p);
// temperature <= 0 keeps only the first largest logit; otherwise divides every logit.
void tarn_sampler_temp_impl(tarn_candidate_array * cur_p, float temperature);

// ---- random numbers ----

// The seed to use: seed itself, or one from the operating system for 0xFFFFFFFF.
uint32_t tarn_rng_seed(uint32_t seed);
// ((b << 21) + (a >> 11)) * 2^-53 from two successive outputs a, b: [0, 1) with 53 random bits.
double tarn_rng_uniform(std::mt19937 & rng);
// An index drawn with the candidates' prob as weights.
int tarn_sample_dist(const tarn_candidate_array * cur_p, std::mt19937 & rng);

// ---- backend-capable samplers ----

// State prefix of every sampler that can run in the graph.
struct tarn_sampler_backend_base {
    std::string name;
    std::string display_name;
    bool is_init = false;
    bool supported = false;

    explicit tarn_sampler_backend_base(const char * n) : name(n), display_name(n) {}
    // name before backend_init, "+name" or "-name" after.
    const char * get_name();
    // The shared backend_init: probes the device once.
    bool init(tarn_sampler * smpl, nabla_backend_buffer_type_t buft);
    // A backend_init that decides without probing.
    bool init_as(bool supported);
};

// Graph helpers of the backend forms: a row flattened to its element count; a row as a column of
// one-element rows (so that nabla_get_rows picks single entries); a tensor given a name.
inline nabla_tensor * tarn_graph_flat(nabla_context * ctx, nabla_tensor * t) {
    return nabla_reshape_1d(ctx, t, nabla_nelements(t));
}
inline nabla_tensor * tarn_graph_column(nabla_context * ctx, nabla_tensor * t) {
    return nabla_reshape_2d(ctx, t, 1, nabla_nelements(t));
}
inline nabla_tensor * tarn_graph_named(nabla_tensor * t, const char * name) {
    nabla_set_name(t, name);
    return t;
}
// Samplers whose whole state is their parameters copy nothing.
inline void tarn_sampler_copy_noop(const tarn_sampler *, tarn_sampler *) {}

// Probe graph of a sampler: a placeholder row of probe_row_len logits (and candidates when asked).
constexpr int64_t tarn_sampler_probe_row_len = 131072;
constexpr size_t tarn_sampler_probe_nodes = 2048;
// Builds the probe; the caller frees the returned context. Throws when no context can be made.
std::pair<nabla_context *, nabla_cgraph *> tarn_sampler_backend_probe(tarn_sampler * smpl, bool with_candidates);

// ---- chain ----

struct tarn_sampler_chain_entry {
    bool is_backend;
    tarn_sampler * sampler;
    // the member's accept, or null: a token accepted by the chain then reads no member that has none
    void (*accept)(tarn_sampler * smpl, tarn_token token);
};

struct tarn_sampler_chain {
    bool no_perf = false;
    bool is_init = false;
    int32_t n_graph_nodes = 0;   // nodes the backend part needs for one output

    std::vector<tarn_sampler_chain_entry> samplers;

    int64_t t_sample_us = 0;   // time spent in accept and apply
    int32_t n_sample = 0;      // accept calls
};

extern const tarn_sampler_i tarn_sampler_chain_i;
extern const tarn_sampler_i tarn_sampler_dist_i;

// Graph nodes one output of an initialised backend chain adds to the decode graph.
int32_t tarn_sampler_chain_graph_nodes(const tarn_sampler * smpl);
// Start of a decode: dist samplers of the backend part restart their backend generator from the CPU one.
void tarn_sampler_backend_new_batch(tarn_sampler * smpl);

// State of the "dist" sampler.
struct tarn_sampler_dist : tarn_sampler_backend_base {
    uint32_t seed;       // as given; 0xFFFFFFFF asks for a random seed
    uint32_t seed_cur;   // the seed rng was last seeded with
    std::mt19937 rng;    // every CPU draw, and the graph's draws without a separate backend generator
    // With several outputs per sequence and decode, the graph draws ahead from a copy of rng;
    // accepted tokens replay those draws on rng.
    bool separate_backend_rng = false;
    std::mt19937 rng_backend;
    uint64_t n_backend_draws = 0;   // drawn from rng_backend since its last restart
    uint64_t n_accept_draws = 0;    // of those, replayed on rng for accepted tokens

    std::vector<nabla_tensor *> inp_uniforms;   // the current graph's uniform inputs (owned by the graph)

    explicit tarn_sampler_dist(uint32_t seed) :
        tarn_sampler_backend_base("dist"), seed(seed), seed_cur(tarn_rng_seed(seed)), rng(seed_cur),
        rng_backend(seed_cur) {}
};

// The dist part of the hook above: with a separate backend generator, restart it from the CPU one.
void tarn_sampler_dist_new_batch(tarn_sampler * smpl);
// The seed a dist sampler uses (drawn when it was created with 0xFFFFFFFF).
uint32_t tarn_sampler_dist_seed(const tarn_sampler * smpl);

// ---- repetition history ----

// The last capacity tokens. The storage grows with the pushes up to capacity, so a huge window
// asked for by a request costs only what the history really holds.
struct tarn_ring_buffer {
    size_t capacity = 0;
    size_t size = 0;
    size_t first = 0;   // index of the oldest token
    size_t pos = 0;     // where the next token goes
    std::vector<tarn_token> data;

    explicit tarn_ring_buffer(size_t cap = 0) : capacity(cap) {}

    void push_back(tarn_token t) {
        if (capacity == 0) {
            throw std::runtime_error("ring buffer: capacity is zero");
        }
        if (size == capacity) {
            first = (first + 1) % capacity;
        } else {
            size++;
        }
        if (pos < data.size()) {
            data[pos] = t;
        } else {
            data.push_back(t);   // not full yet: pos is the end of the storage
        }
        pos = (pos + 1) % capacity;
    }
    tarn_token front() const {
        if (size == 0) {
            throw std::runtime_error("ring buffer is empty");
        }
        return data[first];
    }
    // The i-th most recent token (0 = newest).
    tarn_token rat(size_t i) const {
        if (i >= size) {
            throw std::runtime_error("ring buffer: index out of bounds");
        }
        return data[(first + size - i - 1) % capacity];
    }
    void clear() {
        size = 0;
        first = 0;
        pos = 0;
    }
};

// State of the "dry" sampler.
struct tarn_sampler_dry {
    float dry_multiplier;
    float dry_base;
    int32_t dry_allowed_length;
    int32_t dry_penalty_last_n;
    // (h, tail): the text of token h followed by the tokens of tail spells a sequence breaker; an
    // empty tail: token h contains a whole breaker
    std::unordered_multimap<tarn_token, std::vector<tarn_token>> breaker_tails;
    std::vector<int32_t> repeat_len;                      // apply: run lengths, grown with the history
    std::unordered_map<tarn_token, int32_t> max_repeat;   // apply: longest run each token would extend
    tarn_ring_buffer history;
};

// ---- selectors with feedback ----

struct tarn_sampler_mirostat {
    int32_t n_vocab;
    uint32_t seed;
    uint32_t seed_cur;
    float tau;   // target surprise in bits
    float eta;   // learning rate
    int32_t m;   // leading candidates used for the estimate
    float mu;    // current maximum surprise
    std::mt19937 rng;
};

struct tarn_sampler_mirostat_v2 {
    uint32_t seed;
    uint32_t seed_cur;
    float tau;
    float eta;
    float mu;
    std::mt19937 rng;
};

struct tarn_sampler_adaptive_p {
    float target;   // negative: sample the distribution unchanged
    float decay;    // of the moving average, in [0, 0.99]
    uint32_t seed;
    uint32_t seed_cur;
    std::mt19937 rng;
    float ema_sum;                   // decayed sum of the chosen tokens' probabilities before reshaping
    float ema_weight;                // decayed count
    std::vector<float> orig_probs;   // probabilities of the last apply before reshaping
    tarn_token pending_token_id = TARN_TOKEN_NULL;
    int32_t pending_token_idx = -1;

    tarn_sampler_adaptive_p(float target, float decay, uint32_t seed) :
        target(target), decay(decay), seed(seed), seed_cur(tarn_rng_seed(seed)), rng(seed_cur),
        ema_sum(target / (1.0f - decay)), ema_weight(1.0f / (1.0f - decay)) {}
};

// ---- seeds of the other seeded samplers ----

// seed_cur of a mirostat or mirostat-v2 sampler; 0xFFFFFFFF for any other sampler.
uint32_t tarn_sampler_mirostat_seed(const tarn_sampler * smpl);

// The no-op sampler that a disabling init returns; name must outlive the sampler (a literal).
tarn_sampler * tarn_sampler_init_noop(const char * name);
