#pragma once
// The fusion matcher of the node loop: a run of consecutive nodes starting at node i that one
// fused launch computes. The match step is a pure function of the graph, the index and the device
// entry (which pattern, how many nodes it takes, the tensors and the filled product record); the
// launch switch only calls the entry the match names. The generic tests every pattern shares (use
// counts, op sequences, subgraphs, memory ranges; fusion/cuda-fusion-graph.cpp, host only) and the
// pattern predicate are declared here too.
#include "core/cuda-context.h"
#include "core/cuda-device-info.h"
#include "cuda-concat-fusion.h"
#include "cuda-mm-fusion.h"
#include "cuda-model-fusion.h"
#include "nabla.h"

#include <initializer_list>

// The process-wide switches: true means the pattern may be taken.
struct nabla_cuda_fusion_switches {
    bool fusion = true;   // NABLA_CUDA_DISABLE_FUSION
    bool situ = true;     // NABLA_CUDA_DISABLE_SITU_FUSION
    bool conv_res = true;
    bool loop_ctrl = true;
    bool concat_store = true;
    bool clip_rows = true;
};

// The switches from the raw values of the six variables (null when unset), in the table's order:
// a variable disables its pattern when its leading decimal integer is non-zero.
nabla_cuda_fusion_switches nabla_cuda_fusion_switches_parse(const char * fusion, const char * situ,
                                                            const char * conv_res, const char * loop_ctrl,
                                                            const char * concat_store, const char * clip_rows);
// This process's switches, read once.
const nabla_cuda_fusion_switches & nabla_cuda_fusion_switches_get();
bool nabla_cuda_fusion_disabled();

// The use count of node i as the graph's hash set records it (0 when the set does not hold it).
int nabla_graph_node_uses(const nabla_cgraph * cgraph, int i);
// Nodes i .. i+count-1 carry ops[] as one chain (count at most 32); see nabla_can_fuse.
bool nabla_node_run_fusable(const nabla_cgraph * cgraph, int i, const nabla_op * ops, int count);
// nabla_can_fuse_subgraph over the consecutive nodes i .. i+count-1 (count below 32).
bool nabla_subgraph_fusable_at(const nabla_cgraph * cgraph, int i, int count, const nabla_op * ops, const int * outputs,
                               int n_outputs);
// No listed output overlaps in memory a source of the run that the run does not produce itself
// before reading it; with routing, the first node's src[0] is exempt when it has at most 8 rows.
bool nabla_cuda_fusion_ranges_disjoint(const nabla_cgraph * cgraph, int i, int count, const int * outputs,
                                       int n_outputs, bool routing);

// The pattern predicate for the op lists the matcher asks about; false for any other list.
bool nabla_cuda_pattern_fusable(const nabla_cgraph * cgraph, int i, const nabla_op * ops, int n_ops,
                                const nabla_unary_op * unary_ops, int n_unary);
bool nabla_cuda_pattern_fusable(const nabla_cgraph * cgraph, int i, std::initializer_list<nabla_op> ops,
                                std::initializer_list<nabla_unary_op> unary_ops = {});

// The rotary-embedding runs' own tests: RMS_NORM -> MUL -> ROPE as one kernel, and ROPE -> VIEW ->
// SET_ROWS with the rotation stored straight into the rows.
bool nabla_cuda_rms_norm_mul_rope_ok(const nabla_tensor * rms_norm, const nabla_tensor * mul,
                                     const nabla_tensor * rope);
bool nabla_cuda_rope_view_set_rows_ok(const nabla_tensor * rope, const nabla_tensor * view,
                                      const nabla_tensor * set_rows);

// The snake run MUL, SIN, SQR, MUL, ADD at i (out = x + b * sin^2(a * x), a and b per row): the
// subgraph test over the five nodes, then the kernel's own operand test for x, a and b.
struct nabla_cuda_snake_operands;
bool nabla_cuda_snake_match_at(const nabla_cgraph * cgraph, int i, nabla_cuda_snake_operands * operands);

// The length (2..8) of the ADD or MUL chain at i, 1 when there is none.
int nabla_cuda_binbcast_chain_length(const nabla_cgraph * cgraph, int i);

enum class nabla_cuda_fusion_kind {
    none,
    shared_expert_ffn,   // routed and shared gated FFN (mmvq)
    moe_weighted_sum,    // nodes: experts, expert scale (or null), weights, the last ADD
    rope_set_rows,
    snake,          // nodes: x, a, b, the ADD
    binbcast_add,   // chain record in `chain`
    binbcast_mul,
    mm_product,   // a product entry (`mm_entry`) with the record
    fp8_scaled,   // the FP8 product; when it declines, the match without it (`skip_fp8`)
    rms_norm_mul_rope_set_rows,
    rms_norm_mul_rope,
    norm_mul_add,
    norm_mul,
    rms_norm_mul_add,
    rms_norm_mul,
    rms_norm_scale,
    ssm_conv_add_silu,
    ssm_conv_silu,
    unary_mul,
    relu_sqr,
    dsv4_hc_post,   // nodes: the post node, then the two SCALE nodes producing its weights
    softcap,
    gated_delta_net_store,   // nodes: the GATED_DELTA_NET; record in `state`
    ssm_scan_store,          // nodes: the SSM_SCAN; record in `state`
    topk_moe,                // `topk`
    situ,                    // `situ`
    conv_res,                // `conv_res`
    loop_ctrl,               // `loop_ctrl`
    concat_store,            // `concat_store`
    clip_rows,               // `clip_rows`
};

enum class nabla_cuda_fusion_mm_entry {
    none,
    mmvf,
    mmvq,
    mmq
};

// What the match step found at node i.
struct nabla_cuda_fusion_match {
    nabla_cuda_fusion_kind kind = nabla_cuda_fusion_kind::none;
    int n_fused = 0;   // nodes after i the launch computes
    // the entry's tensors: the run's nodes it is called with, in its argument order
    nabla_tensor * nodes[4] = {nullptr, nullptr, nullptr, nullptr};
    // product entries: operands, destination and record
    nabla_cuda_fusion_mm_entry mm_entry = nabla_cuda_fusion_mm_entry::none;
    const nabla_tensor * src0 = nullptr;
    const nabla_tensor * src1 = nullptr;
    const nabla_tensor * ids = nullptr;
    nabla_tensor * dst = nullptr;
    const nabla_tensor * fp8_scale = nullptr;
    nabla_cuda_mm_fusion_args_host args;
    // broadcast chains: the private copy of the first node (the graph stays untouched)
    nabla_tensor chain{};
    int chain_length = 0;
    // the model-specific entries' tensors and values
    nabla_cuda_state_store state;
    nabla_cuda_topk_moe_run topk;
    nabla_cuda_situ_run situ;
    nabla_cuda_conv_res_run conv_res;
    nabla_cuda_loop_ctrl_run loop_ctrl;
    nabla_cuda_concat_store_run concat_store;
    nabla_cuda_clip_rows_run clip_rows;
};

// What the match step reads besides the graph.
struct nabla_cuda_fusion_env {
    const nabla_cuda_device_entry * dev = nullptr;
    bool concurrent_regions = false;   // the context holds concurrent regions: row 1 is not tried
    nabla_cuda_fusion_switches switches;
    nabla_cuda_concat_diag diag;                                  // the loop-control and concat-store diagnostics
    const nabla_cuda_mm_fusion_decisions * decisions = nullptr;   // null: this build's
};

// What the match step reads on the context's device: its entry, the context's concurrent regions and
// this process's switches and diagnostics.
nabla_cuda_fusion_env nabla_cuda_fusion_env_of(const nabla_backend_cuda_context & ctx);

// The match step: the first pattern in the matcher's order that applies at node i.
nabla_cuda_fusion_match nabla_cuda_fusion_match_at(const nabla_cgraph * cgraph, int i,
                                                   const nabla_cuda_fusion_env & env, bool skip_fp8 = false);

// Matches at node i on the context's device and launches the fused entry on its current stream.
// Returns the nodes after i the launch computed, 0 when nothing was launched.
int nabla_cuda_try_fuse(nabla_backend_cuda_context & ctx, nabla_cgraph * cgraph, int i);
