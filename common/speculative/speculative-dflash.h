// Block drafters: a block-diffusion draft model fed with the target's hidden features drafts a
// whole block (the last sampled token, then mask tokens) in one pass. The plain drafter reads each
// position's most probable token; DSpark chains positions and may stop on a confidence; DFlash2
// and LiLiCorr walk a candidate lattice: one row per block position holding K candidate ids and K
// groups of K scores (group q scores the candidates given that candidate q was chosen one position
// earlier), walked greedily or sampled.
#pragma once

#include "base/common-batch.h"
#include "speculative.h"

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

struct common_sampler;

// A sequence's random stream for sampled walks and the seed it was made from (all bits set: none,
// reseed at the next sampled walk).
struct common_speculative_lattice_rng {
    std::mt19937 rng;
    uint64_t seed = ~(uint64_t) 0;
};

// Reseeds when the request's seed (as unsigned 32 bits) differs from the stream's: 0xFFFFFFFF
// draws a fresh seed from the system, others seed with seed ^ 0x85ebca6b.
void common_speculative_lattice_reseed(common_speculative_lattice_rng & r, uint32_t seed);

// The uniform in [0, 1) made from two 32-bit outputs a then b of the stream.
double common_speculative_lattice_uniform(uint32_t a, uint32_t b);

// Walks block positions 1..n_max of the lattice: row j starts at rows + j * row_stride and holds K
// ids then K groups of K scores. Greedy takes the first maximal score; p_min > 0 stops where the
// best candidate's weight is below it; `probabilistic` (needs rng) draws from the weights at
// temperature T and records each position's candidates (id, raw score, weight) in probs. Appends
// the chosen ids to result.
void common_speculative_lattice_walk(const float * rows, int64_t row_stride, int32_t K, int32_t n_max, float p_min,
                                     bool probabilistic, float T, std::mt19937 * rng, std::vector<tarn_token> & result,
                                     std::vector<std::vector<tarn_token_candidate>> * probs);

// Copies rows row0 .. row0 + m - 1 of every target layer's captured input rows (layer_rows[c],
// n_embd floats per row) into out: row k of out holds the layers side by side in list order.
void common_speculative_dflash_copy_features(const float * const * layer_rows, int32_t n_layers, int32_t n_embd,
                                             int64_t row0, int32_t m, float * out);

// Whether the draft may read the target's features from its device rows: the target-layer ids
// strictly increase and `env` (the TARN_DFLASH_DEV value, null when unset) does not read as the
// integer 0 (a text without a leading number reads as 0).
bool common_speculative_dflash_device_allowed(const char * env, const int32_t * layers, int32_t n_layers);

// How a block drafter finishes construction.
struct common_speculative_dflash_init_opts {
    int32_t n_block_max;       // most draft tokens one block can give
    bool backend_samplers;     // build device sampler chains (with backend sampling)
    bool features_on_device;   // try the device feature path
    bool nextn_masked;         // the draft's next-n rows only for outputs
};

// The plain block drafter and the base of the others: feeds the target's features to the draft
// context and keeps, where a variant needs it, a ring of the draft's hidden rows of recent positions.
struct common_speculative_impl_draft_dflash : common_speculative_impl {
    common_speculative_draft_params params;
    std::unique_ptr<common_batch> batch;        // the draft block, bound to the draft context
    std::unique_ptr<common_batch> batch_feat;   // target features, bound to the draft context
    std::vector<float> feat;                    // host features of one chunk
    std::vector<common_sampler *> smpls;
    std::vector<struct tarn_sampler *> smpls_backend;   // per sequence a device chain or null

    int32_t n_embd_dft = 0;
    int32_t n_feat = 0;   // target layers x n_embd_tgt
    int32_t n_embd_tgt = 0;
    int32_t block_size = 16;
    int32_t mask_token_id = -1;
    bool causal = false;
    const int32_t * target_layers = nullptr;   // owned by the draft model
    int32_t n_target_layers = 0;
    bool feat_on_device = false;

    int64_t ring_stride = 0;         // block_size + 1 with a ring, else 0
    std::vector<float> ring_rows;    // n_seq x ring_stride rows of n_embd_dft: slot = position mod stride
    std::vector<int32_t> ring_pos;   // the position each slot holds, -1 none

    // Aborts without both contexts; throws std::runtime_error when the draft model names no
    // target layers.
    common_speculative_impl_draft_dflash(const common_speculative_params & config, int32_t n_seq);
    ~common_speculative_impl_draft_dflash() override;

    void begin(tarn_seq_id seq_id, const std::vector<tarn_token> & prompt) override;
    bool process(const common_batch & tgt) override;
    void draft(std::vector<common_speculative_request> & dparams) override;

    // Clamps the draft sizes to the block, builds batches and samplers, enables the target's
    // captures and chooses the feature path.
    void init(const common_speculative_dflash_init_opts & opts);
    void init_ring();
    // The ring row kept for position pos of sequence s (whatever the slot holds), or null for a
    // negative position or without a ring.
    const float * ring_row(tarn_seq_id s, tarn_pos pos) const;

    // Fills `batch` with one block per drafting sequence below n_seq: its last token at n_past,
    // then mask tokens up to n_entries entries, all with outputs or none; the samplers of those
    // sequences are reset. Per sequence the index of its block's first entry, -1 for none.
    std::vector<int32_t> fill_blocks(const std::vector<common_speculative_request> & dparams, int32_t n_entries,
                                     bool outputs);
    // Decodes the filled blocks; false when there are none or (after a warning) the decode fails.
    bool decode_blocks();

protected:
    // Construction shared by every variant; the caller runs init afterwards.
    common_speculative_impl_draft_dflash(const common_speculative_params & config, int32_t n_seq,
                                         common_speculative_type type);
};

struct common_speculative_impl_draft_dspark : common_speculative_impl_draft_dflash {
    bool sample_from_anchor = true;

    // Throws std::runtime_error when p_min > 0 and the draft declares no confidence head.
    common_speculative_impl_draft_dspark(const common_speculative_params & config, int32_t n_seq);

    void draft(std::vector<common_speculative_request> & dparams) override;
};

struct common_speculative_impl_draft_dflash2 : common_speculative_impl_draft_dflash {
    int32_t selector_top_k = 0;
    std::vector<common_speculative_lattice_rng> rngs;   // per sequence, with the seed each was made from

    common_speculative_impl_draft_dflash2(const common_speculative_params & config, int32_t n_seq);

    void begin(tarn_seq_id seq_id, const std::vector<tarn_token> & prompt) override;
    void draft(std::vector<common_speculative_request> & dparams) override;
};

struct common_speculative_impl_draft_lilicorr : common_speculative_impl_draft_dflash {
    int32_t candidate_topk = 0;

    // Throws std::runtime_error for candidate_topk <= 0: there would be no candidates to walk.
    common_speculative_impl_draft_lilicorr(const common_speculative_params & config, int32_t n_seq,
                                           int32_t candidate_topk);

    void draft(std::vector<common_speculative_request> & dparams) override;
};
