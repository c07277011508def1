// Graph inputs of the DSV4 cache: per compressed kind the plan's index lists and a prefix mask
// over the compressed entries, bundled with the raw sliding-window inputs.
#pragma once

#include "base/tarn-cparams.h"
#include "graph/tarn-graph.h"
#include "tarn-kv-cache-dsv4.h"

#include <vector>

struct dsv4_comp_inputs {
    struct nabla_tensor * state_pos = nullptr;
    struct nabla_tensor * state_persist_src_idxs = nullptr;
    struct nabla_tensor * state_persist_dst_idxs = nullptr;
    struct nabla_tensor * state_restore_src_idxs = nullptr;
    struct nabla_tensor * state_restore_dst_idxs = nullptr;
    struct nabla_tensor * state_snapshot_src_idxs = nullptr;
    struct nabla_tensor * state_snapshot_dst_idxs = nullptr;
    struct nabla_tensor * state_read_idxs = nullptr;
    struct nabla_tensor * state_write_idxs = nullptr;
    struct nabla_tensor * state_write_pos = nullptr;
    struct nabla_tensor * kq_mask = nullptr;
};

// A tensor for each non-empty list, and the mask [n_kv, T / S, 1, S] when n_kv > 0.
void dsv4_build_comp_inputs(struct nabla_context * ctx, dsv4_comp_inputs & out, const dsv4_comp_plan & plan,
                            const char * kind, const tarn_cparams & cparams, uint32_t n_stream);
bool dsv4_can_reuse_comp_inputs(const dsv4_comp_inputs & in, const dsv4_comp_plan & plan, uint32_t n_tokens,
                                uint32_t n_stream);
void dsv4_set_comp_inputs(const dsv4_comp_inputs & in, const dsv4_comp_plan & plan, const char * kind, bool debug,
                          uint32_t n_tokens, uint32_t n_stream);
// Token i sees exactly the first n_visible[i] compressed entries of its stream.
void dsv4_fill_comp_mask(struct nabla_tensor * dst, const dsv4_comp_plan & plan, uint32_t n_tokens, uint32_t n_stream);

class llm_graph_input_dsv4 : public llm_graph_input_i {
public:
    struct raw_inputs {
        struct nabla_tensor * k_idxs = nullptr;
        kq_mask_input self_attn_mask;
        std::vector<struct nabla_tensor *> rot_k;
        tarn_cparams cparams;
        const tarn_kv_cache_dsv4_raw_context * mctx = nullptr;
    };

    llm_graph_input_dsv4(const tarn_cparams & cparams, const tarn_kv_cache_dsv4_context * mctx) :
        cparams(cparams), mctx(mctx) {
        inp_raw.cparams = cparams;
        inp_raw.mctx = mctx->get_raw();
    }

    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    raw_inputs inp_raw;
    dsv4_comp_inputs csa;
    std::vector<struct nabla_tensor *> rot_k_csa;
    dsv4_comp_inputs hca;
    std::vector<struct nabla_tensor *> rot_k_hca;
    dsv4_comp_inputs lid;
    std::vector<struct nabla_tensor *> rot_k_lid;
    tarn_cparams cparams;
    const tarn_kv_cache_dsv4_context * mctx;
};
