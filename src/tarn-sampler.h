// Library-internal side of the samplers: candidate-array helpers, the random-number helpers of the
// seeded samplers, the state prefix of backend-capable samplers, the chain state and the hooks the
// inference context calls for backend sampling.
#pragma once

#include "tarn.h"

#include <cstdint>
#include <random>
#include <string>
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
};

// Probe graph of a sampler: a placeholder row of probe_row_len logits (and candidates when asked).
constexpr int64_t tarn_sampler_probe_row_len = 131072;
constexpr size_t tarn_sampler_probe_nodes = 2048;
// Builds the probe; the caller frees the returned context. Throws when no context can be made.
std::pair<nabla_context *, nabla_cgraph *> tarn_sampler_backend_probe(tarn_sampler * smpl, bool with_candidates);

// ---- chain ----

struct tarn_sampler_chain_entry {
    bool is_backend;
    tarn_sampler * sampler;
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

// The dist part of the hook above: with a separate backend generator, restart it from the CPU one.
void tarn_sampler_dist_new_batch(tarn_sampler * smpl);
// The seed a dist sampler uses (drawn when it was created with 0xFFFFFFFF).
uint32_t tarn_sampler_dist_seed(const tarn_sampler * smpl);

// The no-op sampler that a disabling init returns; name must outlive the sampler (a literal).
tarn_sampler * tarn_sampler_init_noop(const char * name);
