// Load and context parameters of the model library filled from the program's parameter record,
// and a model loaded from the record's file list.
#include "params/common-params.h"

#include <algorithm>

namespace {

// Compares the numeric enum values with a closed range, so callers depend on the order in which
// the enum lists its types: a type inserted between the two bounds joins the range. Equal bounds
// ask for one single type, and an empty type list gives false.
bool has_type(const common_params & params, int32_t lo, int32_t hi) {
    return std::any_of(params.speculative.types.begin(), params.speculative.types.end(),
                       [&](common_speculative_type t) { return (int32_t) t >= lo && (int32_t) t <= hi; });
}

}   // namespace

// Starts from the library defaults and overwrites them field by field. The result borrows from the
// record: the device list, the split, both override lists and the callback data are pointers into
// it or copied from it. The record must therefore outlive the result, and growing one of those
// vectors invalidates it; common_fit_apply renews the override pointer for that reason.
tarn_model_params common_model_params_from(const common_params & params) {
    tarn_model_params mparams = tarn_model_default_params();

    if (!params.devices.empty()) {
        mparams.devices = const_cast<nabla_backend_dev_t *>(params.devices.data());
    }
    if (params.tensor_buft_overrides.empty()) {
        mparams.tensor_buft_overrides = nullptr;
    } else {
        // No length goes with the pointer; readers such as common_fit_config_key walk on until a
        // null pattern, so an unterminated list has to stop here.
        NABLA_ASSERT(params.tensor_buft_overrides.back().pattern == nullptr &&
                     "Tensor buffer overrides not terminated with empty pattern");
        mparams.tensor_buft_overrides = params.tensor_buft_overrides.data();
    }
    mparams.n_gpu_layers = params.n_gpu_layers;
    mparams.split_mode = params.split_mode;
    mparams.load_mode = params.load_mode;
    mparams.lazy_mode = params.lazy_mode;
    mparams.main_gpu = params.main_gpu;
    mparams.tensor_split = params.tensor_split;
    mparams.progress_callback = params.load_progress_callback;
    mparams.progress_callback_user_data = params.load_progress_callback_user_data;
    if (params.kv_overrides.empty()) {
        mparams.kv_overrides = nullptr;
    } else {
        // Same rule with another end mark: here the last entry has an empty key.
        NABLA_ASSERT(params.kv_overrides.back().key[0] == 0 && "KV overrides not terminated with empty key");
        mparams.kv_overrides = params.kv_overrides.data();
    }
    mparams.check_tensors = params.check_tensors;
    mparams.use_extra_bufts = !params.no_repack;
    mparams.no_host = params.no_host;
    mparams.no_alloc = params.no_alloc;
    // Next-n layers are loaded on request or when MTP drafting is among the types. The flag also
    // decides whether the fit counts them as ordinary layers or apart.
    mparams.load_nextn =
        params.nextn || has_type(params, COMMON_SPECULATIVE_TYPE_DRAFT_MTP, COMMON_SPECULATIVE_TYPE_DRAFT_MTP);
    return mparams;
}

// An n_ctx of 0 passes through unchanged; common_params_fit_impl reads it as a size left open for
// it to choose.
tarn_context_params common_context_params_from(const common_params & params) {
    tarn_context_params cparams = tarn_context_default_params();

    cparams.n_ctx = (uint32_t) params.n_ctx;
    cparams.n_batch = (uint32_t) params.n_batch;
    cparams.n_ubatch = (uint32_t) params.n_ubatch;
    cparams.n_seq_max = (uint32_t) params.n_parallel;
    // draft models and heads keep rollback snapshots of their recurrent state for the drafted tokens
    cparams.n_rs_seq = has_type(params, COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3, COMMON_SPECULATIVE_TYPE_DRAFT_LILICORR)
                           ? (uint32_t) params.speculative.draft.n_max
                           : 0;
    // Clamped before the cast, because -1 would otherwise become 4294967295.
    cparams.n_outputs_max = (uint32_t) std::max(0, params.n_outputs_max);
    cparams.n_outputs_max_per_seq = (uint32_t) std::max(0, params.n_outputs_max_per_seq);
    cparams.n_threads = params.cpu_params.n_threads;
    // -1 means unset and follows the other thread count: 8 and -1 give 8 for both.
    cparams.n_threads_batch =
        params.cpu_params_batch.n_threads == -1 ? params.cpu_params.n_threads : params.cpu_params_batch.n_threads;
    cparams.rope_scaling_type = params.rope_scaling;
    cparams.pooling_type = params.pooling;
    cparams.attention_type = params.attention;
    cparams.flash_attn_type = params.flash_attn;
    cparams.rope_freq_base = params.rope_freq_base;
    cparams.rope_freq_scale = params.rope_freq_scale;
    cparams.yarn_ext_factor = params.yarn_ext_factor;
    cparams.yarn_attn_factor = params.yarn_attn_factor;
    cparams.yarn_beta_fast = params.yarn_beta_fast;
    cparams.yarn_beta_slow = params.yarn_beta_slow;
    cparams.yarn_orig_ctx = (uint32_t) params.yarn_orig_ctx;
    cparams.cb_eval = params.eval_callback;
    cparams.cb_eval_user_data = params.eval_callback_user_data;
    cparams.type_k = (enum nabla_type) params.cache_type_k;
    cparams.type_v = (enum nabla_type) params.cache_type_v;
    cparams.moe_cache_size = params.moe_cache_size;
    cparams.moe_cache_cpu_share = params.moe_cache_cpu_share;
    cparams.embeddings = params.embedding;
    cparams.offload_kqv = !params.no_kv_offload;
    cparams.no_perf = params.no_perf;
    cparams.op_offload = !params.no_op_offload;
    cparams.swa_full = params.swa_full;
    cparams.kv_unified = params.kv_unified;
    return cparams;
}

// The caller owns the returned model. A single path takes the plain loader; a longer list is
// passed as splits in the order given.
tarn_model * common_model_load_paths(const std::vector<std::string> & paths, const tarn_model_params & mparams) {
    if (paths.size() == 1) {
        return tarn_model_load_from_file(paths[0].c_str(), mparams);
    }
    // Holds pointers into the strings of the path list, which stay in place for the whole load
    // call.
    std::vector<const char *> c_paths;
    c_paths.reserve(paths.size());
    for (const std::string & p : paths) {
        c_paths.push_back(p.c_str());
    }
    return tarn_model_load_from_splits(c_paths.data(), c_paths.size(), mparams);
}
