// One-call initialisation: the parameter record becomes a fitted, loaded model with its context,
// LoRA adapters, one sampler per sequence and CPU thread pools, warmed up and ready to serve; and
// the common layer's process start.
#pragma once

#include "params/common-params.h"
#include "thread-pools.h"

#include <memory>
#include <vector>

struct common_sampler;

// Owns model, context, adapters, samplers and thread pools; frees them samplers first, then
// adapters, context, model and last the pools, which outlive the context that used them.
class common_init_result {
public:
    common_init_result(common_params & params, bool model_only);
    ~common_init_result();
    common_init_result(const common_init_result &) = delete;
    common_init_result & operator=(const common_init_result &) = delete;

    // Neither passes ownership; null when that step failed.
    struct tarn_model * model() const;
    struct tarn_context * context() const;

    const std::vector<common_sampler *> & samplers() const;
    const std::vector<tarn_sampler_seq_config> & sampler_seq_configs() const;
    const std::vector<struct tarn_adapter_lora *> & lora_adapters() const;
    const common_threadpools & threadpools() const;

    // Creates the compute and batch pools and attaches them to the context.
    void init_threadpools(struct tarn_context * ctx, const common_params & params);

private:
    friend std::unique_ptr<common_init_result> common_init_from_params(common_params & params, bool model_only);

    struct impl;
    std::unique_ptr<impl> pimpl;
};

using common_init_result_ptr = std::unique_ptr<common_init_result>;

// Never null; failures are logged and leave model() or context() null. The record is adjusted in
// place (decision models, guidance, embeddings, sampler defaults, biases, context shift).
common_init_result_ptr common_init_from_params(common_params & params, bool model_only = false);

// The common layer's process start: logger prefix and time stamps on, library log callback set.
void common_process_init();
