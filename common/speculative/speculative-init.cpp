/*
 * Derives the parameters for a speculative draft from the target's, then loads a draft model with
 * its context, or builds a context directly on the target model. The first step works on a copy,
 * so the target's parameters stay untouched. The second leaves failures as null handles plus a log
 * line, so a caller has to test the handles before drafting. Only a model loaded here is freed
 * here.
 */
#include "speculative-init.h"

#include "base/common.h"
#include "base/log.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

bool names_model(const common_model_source & src) {
    return !src.hf_repo.empty() || !src.docker_repo.empty() || !src.path.empty();
}

// Tests the numeric value of the enum, so types declared between lo and hi match as well;
// reordering the enum changes the answer.
bool has_type(const common_params & params, int32_t lo, int32_t hi) {
    return std::any_of(params.speculative.types.begin(), params.speculative.types.end(),
                       [&](common_speculative_type t) { return (int32_t) t >= lo && (int32_t) t <= hi; });
}

}   // namespace

common_params common_params_for_draft(const common_params & params) {
    common_params p = params;
    const common_speculative_draft_params & d = params.speculative.draft;

    p.embedding = false;
    p.pooling = -1;
    // Without a named draft model the copy keeps the target's model, devices, layer placement and
    // thread counts.
    if (names_model(d.model)) {
        p.model = d.model;
        if (!d.devices.empty()) {
            p.devices = d.devices;
        }
        p.n_gpu_layers = d.n_gpu_layers;
        p.tensor_buft_overrides = d.tensor_buft_overrides;
        // Null entries are not counted as devices: {dev, nullptr} gives 1 and selects layer split,
        // while an empty list gives 0 and keeps the inherited split mode.
        const size_t n_dev = (size_t) std::count_if(d.devices.begin(), d.devices.end(),
                                                    [](nabla_backend_dev_t dev) { return dev != nullptr; });
        if (n_dev == 1) {
            p.split_mode = TARN_SPLIT_MODE_LAYER;
        }
        if (d.cpu_params.n_threads > 0) {
            p.cpu_params.n_threads = d.cpu_params.n_threads;
            p.cpu_params_batch.n_threads = d.cpu_params_batch.n_threads;
        }
    }
    p.cache_type_k = d.cache_type_k;
    p.cache_type_v = d.cache_type_v;
    p.n_outputs_max = params.n_parallel;
    p.n_outputs_max_per_seq = 1;
    // the block drafters read one output per drafted position of every sequence
    if (has_type(params, COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH, COMMON_SPECULATIVE_TYPE_DRAFT_LILICORR)) {
        // With n_max 7 and 4 parallel sequences this is 8 outputs each and 32 in total; the lower
        // bound keeps one output for a negative n_max.
        const int32_t per_seq = std::max(d.n_max + 1, 1);
        p.n_outputs_max = per_seq * params.n_parallel;
        if (d.backend_sampling) {
            p.n_outputs_max_per_seq = per_seq;
        }
    }
    if (d.n_ubatch > 0) {
        p.n_ubatch = d.n_ubatch;
    }
    // The copied callback belongs to the target's evaluation and would otherwise fire for draft
    // graphs too.
    p.eval_callback = nullptr;
    p.eval_callback_user_data = nullptr;
    return p;
}

struct common_speculative_init_result::impl {
    tarn_model * model = nullptr;
    tarn_context * context = nullptr;
};

common_speculative_init_result::common_speculative_init_result(const common_params & params_dft, tarn_model * model_tgt,
                                                               tarn_context * ctx_tgt) :
    pimpl(new impl()) {
    const char * fn = "common_speculative_init_result";
    const common_model_source & src = params_dft.speculative.draft.model;
    const bool has_model = names_model(src);
    const bool mtp = has_type(params_dft, COMMON_SPECULATIVE_TYPE_DRAFT_MTP, COMMON_SPECULATIVE_TYPE_DRAFT_MTP);

    const tarn_model_params mparams = common_model_params_from(params_dft);
    tarn_context_params cparams = common_context_params_from(params_dft);
    if (mtp) {
        cparams.ctx_type = TARN_CONTEXT_TYPE_MTP;
    }
    if (ctx_tgt != nullptr) {
        cparams.n_ctx = tarn_n_ctx(ctx_tgt);
    }
    cparams.n_rs_seq = 0;

    if (has_model) {
        LOG_INF("%s: loading draft model '%s'\n", fn, src.path.c_str());
        // The main path goes first, and a shard list that repeats it does not load that file
        // twice.
        std::vector<std::string> paths = {src.path};
        for (const std::string & extra : src.shard_paths) {
            if (std::find(paths.begin(), paths.end(), extra) == paths.end()) {
                paths.push_back(extra);
            }
        }
        tarn_model * model = common_model_load_paths(paths, mparams);
        if (model == nullptr) {
            LOG_ERR("%s: failed to load draft model, '%s'\n", fn, src.path.c_str());
            return;
        }
        // Stored before the context is created, so the destructor still frees the model when
        // context creation fails.
        pimpl->model = model;
        tarn_context * ctx = tarn_init_from_model(model, cparams);
        if (ctx == nullptr) {
            LOG_ERR("%s: failed to create MTP context\n", fn);
            return;
        }
        pimpl->context = ctx;
    } else if (mtp) {
        LOG_INF("%s: creating MTP draft context against the target model '%s'\n", fn, params_dft.model.path.c_str());
        // pimpl->model stays null here because the target model is only borrowed; storing it would
        // make the destructor free the caller's model.
        tarn_context * ctx = model_tgt != nullptr ? tarn_init_from_model(model_tgt, cparams) : nullptr;
        if (ctx == nullptr) {
            LOG_ERR("%s: failed to create MTP context\n", fn);
            return;
        }
        pimpl->context = ctx;
    }
}

// The context goes first because it was created from the model and must not outlive it.
common_speculative_init_result::~common_speculative_init_result() {
    if (pimpl->context != nullptr) {
        tarn_free(pimpl->context);
    }
    if (pimpl->model != nullptr) {
        tarn_model_free(pimpl->model);
    }
}

// Also null when the context runs on the target model, so test context() to learn whether drafting
// is possible.
tarn_model * common_speculative_init_result::model() const { return pimpl->model; }

tarn_context * common_speculative_init_result::context() const { return pimpl->context; }
