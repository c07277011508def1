// Speculation with a separate draft model of the same vocabulary, run in its own context beside
// the target and kept level with it by mirroring every target batch.
#pragma once

#include "base/common-batch.h"
#include "speculative.h"

#include <memory>
#include <string>
#include <vector>

struct common_sampler;

// Whether the draft's token ids mean the same to the target: tokenizer type, BOS/EOS, size within
// 128 and equal texts from id 5 on.
bool common_speculative_are_compatible(const struct tarn_model * model_tgt, const struct tarn_model * model_dft);

// Keeps samplers[seq_id] built for the request's temperature and seed; rebuilt only on a change.
void common_speculative_draft_sampler_update(std::vector<common_sampler *> & samplers,
                                             std::vector<common_sampling_params> & sampler_params,
                                             const struct tarn_model * model, int32_t seq_id, float temperature,
                                             uint32_t seed, int32_t top_k);

// Readies a drafting request's sampler for a new draft: without sampling the request's probs are
// dropped; a sampled draft (probs wanted) rebuilds the sampler for its temperature and seed when
// they changed, a greedy one resets it.
void common_speculative_draft_request_begin(common_speculative_request & dp, std::vector<common_sampler *> & samplers,
                                            std::vector<common_sampling_params> & sampler_params,
                                            const struct tarn_model * model, int32_t seq_id, bool sampling);

// Takes sequence seq_id's next draft token from output row idx of ctx (step r of the draft): the
// sampled token (greedy: the best candidate) is accepted into the sampler and appended to
// dp.result, its candidates to dp.probs when wanted. Takes nothing and returns false when there is
// no candidate, the best one's probability is below p_min, or `usable` is false.
bool common_speculative_draft_take(common_sampler * smpl, struct tarn_context * ctx, int32_t idx,
                                   common_speculative_request & dp, float p_min, int32_t seq_id, int32_t r,
                                   bool usable);

// Drops the drafts shorter than n_min.
void common_speculative_draft_drop_short(std::vector<common_speculative_request> & dparams, int32_t n_min);

// Per sequence a top-10 CPU sampler of the draft model and, with backend sampling, a top-10 chain
// attached to ctx_dft (null where the context refuses it: that sequence samples on the CPU).
void common_speculative_draft_samplers_init(std::vector<common_sampler *> & smpls,
                                            std::vector<struct tarn_sampler *> & smpls_backend,
                                            struct tarn_context * ctx_dft, int32_t n_seq, bool backend_sampling);

// Detaches and frees what common_speculative_draft_samplers_init made; the entries become null.
void common_speculative_draft_samplers_free(std::vector<common_sampler *> & smpls,
                                            std::vector<struct tarn_sampler *> & smpls_backend,
                                            struct tarn_context * ctx_dft);

// Aborts unless both the target and the draft context are set: a drafter that reads the target's
// rows cannot be built without them (`drafter` names it in the message).
void common_speculative_require_contexts(const common_speculative_draft_params & params, const char * drafter);

// For each sequence below n_seq, the index of its first and of its last entry in the batch, -1
// for a sequence without entries; entries of other sequences are passed over.
void common_speculative_batch_spans(const common_batch & batch, int32_t n_seq, std::vector<int32_t> & first,
                                    std::vector<int32_t> & last);

// The names of the non-null devices joined by ", "; "default" for none.
std::string common_speculative_devices_str(const std::vector<nabla_backend_dev_t> & devices);

struct common_speculative_impl_draft_simple : common_speculative_impl {
    common_speculative_draft_params params;
    std::unique_ptr<common_batch> batch;   // bound to the draft context
    std::vector<float> zero_row;
    bool warned_width = false;
    std::vector<common_sampler *> smpls;
    std::vector<common_sampling_params> smpl_params;

    // Throws std::runtime_error without a draft context, on incompatible vocabularies or when the
    // draft context's sequence capacity differs from n_seq.
    common_speculative_impl_draft_simple(const common_speculative_params & config, int32_t n_seq);
    ~common_speculative_impl_draft_simple() override;

    void begin(tarn_seq_id seq_id, const std::vector<tarn_token> & prompt) override;
    bool process(const common_batch & tgt) override;
    void draft(std::vector<common_speculative_request> & dparams) override;

private:
    void free_samplers();
};
