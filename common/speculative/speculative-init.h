// The parameter record of a speculative draft and the draft model and context loaded from it.
#pragma once

#include "params/common-params.h"

#include <memory>

// A copy of params set up for the draft: the draft model source and placement when one is named,
// the draft cache types and batch size, and room for the outputs drafting asks for.
common_params common_params_for_draft(const common_params & params);

// The draft model and its context, or a next-n context on the target model. Never throws on a
// failed load or context: the handles stay null and the failure is logged.
class common_speculative_init_result {
public:
    common_speculative_init_result(const common_params & params_dft, struct tarn_model * model_tgt,
                                   struct tarn_context * ctx_tgt);
    ~common_speculative_init_result();
    common_speculative_init_result(const common_speculative_init_result &) = delete;
    common_speculative_init_result & operator=(const common_speculative_init_result &) = delete;

    // Neither passes ownership.
    struct tarn_model * model() const;
    struct tarn_context * context() const;

private:
    struct impl;
    std::unique_ptr<impl> pimpl;
};

using common_speculative_init_result_ptr = std::unique_ptr<common_speculative_init_result>;
