// The resolved context parameters a context holds and hands, as a copy, to every graph it builds.
#pragma once

#include "nabla-sched.h"
#include "tarn.h"

#include <cstdint>
#include <vector>

struct tarn_cparams {
    uint32_t n_ctx = 0;
    uint32_t n_ctx_seq = 0;   // cells per sequence stream
    uint32_t n_batch = 0;
    uint32_t n_ubatch = 0;
    uint32_t n_seq_max = 0;
    uint32_t n_rs_seq = 0;
    uint32_t n_outputs_max = 0;
    uint32_t n_outputs_max_per_seq = 0;

    int32_t n_threads = 0;
    int32_t n_threads_batch = 0;

    // Which next-n layer an MTP graph evaluates.
    int32_t nextn_layer_offset = 0;

    float rope_freq_base = 0.0f;
    float rope_freq_scale = 0.0f;
    uint32_t n_ctx_orig_yarn = 0;
    float yarn_ext_factor = 0.0f;
    float yarn_attn_factor = 0.0f;
    float yarn_beta_fast = 0.0f;
    float yarn_beta_slow = 0.0f;

    bool embeddings = false;
    bool embeddings_nextn = false;
    bool embeddings_nextn_masked = false;
    bool causal_attn = true;
    bool offload_kqv = true;
    bool flash_attn = false;
    bool auto_fa = false;   // flash attention still to be resolved at the first reservation
    bool fused_hc_pre = false;
    bool fused_hc_comb = false;
    bool fused_hc_post = false;
    bool auto_fused_hc = false;
    bool fused_topk_mask = false;
    bool auto_fused_topk_mask = false;
    bool kv_rows = false;
    bool auto_kv_rows = false;
    bool no_perf = true;
    bool op_offload = true;
    bool kv_unified = false;
    bool pipeline_parallel = false;
    bool moe_random_routing = false;

    uint64_t moe_cache_size = 0;
    float moe_cache_cpu_share = 0.0f;

    // One flag per layer input (n_layer + 1): whether it is captured.
    std::vector<bool> embd_layer_inp;
    bool embd_layer_inp_dev = false;
    bool embeddings_nextn_dev = false;

    int32_t ctx_type = 0;
    int32_t rope_scaling_type = -1;
    int32_t pooling_type = -1;

    nabla_backend_sched_eval_callback cb_eval = nullptr;
    void * cb_eval_user_data = nullptr;

    struct tarn_context * ctx_other = nullptr;        // borrowed target context
    const struct tarn_model * mtp_target = nullptr;   // target model of an MTP draft head
    struct tarn_context * ctx_state_src = nullptr;    // context whose next-n states an MTP context reads
};
