#pragma once
// The fusion matcher's model-specific patterns: expert routing of mixture-of-experts layers, the
// recurrent state stored straight into its cache after a gated delta net or an ssm scan, the situ
// activation, the short convolution with residual and scale, and per-row norm clipping. Each match
// is a pure function of the graph and the start index: how many nodes after the start one launch
// takes (0: not fused) and the tensors and values the entry is called with.
#include "ops/routing/cuda-topk-moe.h"
#include "nabla.h"

#include <cstdint>

// Expert routing at i (SOFT_MAX, UNARY or ARGSORT): the gating, selection, groups, normalisation
// and final scale the nodes from i build. Also read by the graph optimizer's lifetime hints.
bool nabla_cuda_topk_moe_match(const nabla_cgraph * cgraph, int i, nabla_cuda_topk_moe_pattern * pattern);

// What one routing launch takes: the entry's tensors and the nodes after i it computes.
struct nabla_cuda_topk_moe_run {
    nabla_cuda_topk_moe_pattern pattern{};
    const nabla_tensor * logits = nullptr;
    nabla_tensor * weights = nullptr;
    nabla_tensor * ids = nullptr;
    const nabla_tensor * clamp = nullptr;   // the normalisation's CLAMP or SCALE
    const nabla_tensor * scale = nullptr;   // the final SCALE
    const nabla_tensor * bias = nullptr;    // the selection bias
    int n_fused = 0;
};
bool nabla_cuda_topk_moe_run_at(const nabla_cgraph * cgraph, int i, nabla_cuda_topk_moe_run * run);

// Where a recurrence writes its final state instead of its own state region: the cache's data and
// the distance between sequence slots in floats (0 for a single state).
struct nabla_cuda_state_store {
    float * data = nullptr;
    int64_t stride = 0;
};
static_assert(sizeof(nabla_cuda_state_store) == 16, "the state-store record is 16 bytes");

// The GATED_DELTA_NET or SSM_SCAN at i whose state part the next compute node copies into a cache
// view: the index distance to that copy (0: none) and the record.
int nabla_cuda_try_fuse_gated_delta_net(const nabla_cgraph * cgraph, int i, nabla_cuda_state_store * record);
int nabla_cuda_try_fuse_ssm_scan(const nabla_cgraph * cgraph, int i, nabla_cuda_state_store * record);

// Situ at i (ten nodes from a SCALE): x, v, the four (scale, bias) pairs and the output.
struct nabla_cuda_situ_run {
    const nabla_tensor * x = nullptr;
    const nabla_tensor * v = nullptr;
    float params[8] = {};
    nabla_tensor * out = nullptr;
};
int nabla_cuda_situ_match(const nabla_cgraph * cgraph, int i, nabla_cuda_situ_run * run);

// SSM_CONV at i, then ADD of a residual and SCALE (views between them skipped).
struct nabla_cuda_conv_res_run {
    const nabla_tensor * conv = nullptr;
    const nabla_tensor * residual = nullptr;
    float scale = 1.0f;
    float bias = 0.0f;
    nabla_tensor * out = nullptr;
    bool over_input = false;   // the output overlaps the convolution's input
};
int nabla_cuda_conv_res_match(const nabla_cgraph * cgraph, int i, nabla_cuda_conv_res_run * run);

// [MUL], SQR, SUM_ROWS, SQRT, SCALE, [FILL], DIV, CLAMP, MUL at i: each row's norm clipped.
struct nabla_cuda_clip_rows_run {
    const nabla_tensor * x = nullptr;
    const nabla_tensor * w = nullptr;           // the leading MUL's weight, or null
    const nabla_tensor * numerator = nullptr;   // null: the FILL constant
    float fill = 0.0f;
    float eps = 0.0f;
    float min = 0.0f;
    float max = 0.0f;
    nabla_tensor * out = nullptr;
};
int nabla_cuda_clip_rows_match(const nabla_cgraph * cgraph, int i, nabla_cuda_clip_rows_run * run);
