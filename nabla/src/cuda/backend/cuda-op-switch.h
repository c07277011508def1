#pragma once
// The operation switch: one table over op codes (and the UNARY and GLU sub-operations) from a graph
// node to the entry of its operation family. An operation whose family has no row answers false:
// the caller reports it as unsupported. Rows that pass other arguments than (context, node) are
// adapters over the family's entry, filled by that family's rows function below.
#include "core/cuda-context.h"
#include "nabla.h"

#include <vector>

using nabla_cuda_node_entry = void (*)(nabla_backend_cuda_context & ctx, nabla_tensor * node);

// A CUSTOM node is taken by the first row whose test accepts it.
struct nabla_cuda_custom_row {
    bool (*accepts)(const nabla_tensor * node);
    nabla_cuda_node_entry entry;
};

struct nabla_cuda_op_table {
    bool no_work[NABLA_OP_COUNT] = {};   // no launch, only the error check
    nabla_cuda_node_entry ops[NABLA_OP_COUNT] = {};
    nabla_cuda_node_entry unary[NABLA_UNARY_OP_COUNT] = {};
    nabla_cuda_node_entry glu[NABLA_GLU_OP_COUNT] = {};
    std::vector<nabla_cuda_custom_row> custom;
    // Fetches and clears the pending CUDA error after an entry.
    cudaError_t (*last_error)() = cudaGetLastError;
};

// A table with the no-work rows (NONE, RESHAPE, VIEW, PERMUTE, TRANSPOSE) and nothing else.
nabla_cuda_op_table nabla_cuda_op_table_base();

// The table of this build: the no-work rows and the rows of every family that is built.
const nabla_cuda_op_table & nabla_cuda_op_table_get();

// Entry adapters: CPY copies src[0] into src[1]; rows whose optional fused nodes are absent.
template <auto F> void nabla_cuda_row_copy_into_src1(nabla_backend_cuda_context & ctx, nabla_tensor * node) {
    F(ctx, node->src[0], node->src[1]);
}
template <auto F> void nabla_cuda_row_unfused(nabla_backend_cuda_context & ctx, nabla_tensor * node) {
    F(ctx, node, nullptr, nullptr);
}
template <auto F> void nabla_cuda_row_mul_mat(nabla_backend_cuda_context & ctx, nabla_tensor * node) {
    F(ctx, node->src[0], node->src[1], node);
}

// The copy family: DUP and CONT through one entry (node from its src[0]), CPY into its src[1].
template <auto Dup, auto Cpy> void nabla_cuda_op_rows_copy(nabla_cuda_op_table & t) {
    t.ops[NABLA_OP_DUP] = Dup;
    t.ops[NABLA_OP_CONT] = Dup;
    t.ops[NABLA_OP_CPY] = nabla_cuda_row_copy_into_src1<Cpy>;
}

// The broadcast family: ADD, SUB, MUL, DIV, REPEAT and REPEAT_BACK, each through its own entry.
template <auto Add, auto Sub, auto Mul, auto Div, auto Repeat, auto RepeatBack>
void nabla_cuda_op_rows_binbcast(nabla_cuda_op_table & t) {
    t.ops[NABLA_OP_ADD] = Add;
    t.ops[NABLA_OP_SUB] = Sub;
    t.ops[NABLA_OP_MUL] = Mul;
    t.ops[NABLA_OP_DIV] = Div;
    t.ops[NABLA_OP_REPEAT] = Repeat;
    t.ops[NABLA_OP_REPEAT_BACK] = RepeatBack;
}

// Softmax and scale: SOFT_MAX and SOFT_MAX_BACK, and SCALE, each with the node alone.
template <auto SoftMax, auto SoftMaxBack, auto Scale> void nabla_cuda_op_rows_soft_max_scale(nabla_cuda_op_table & t) {
    t.ops[NABLA_OP_SOFT_MAX] = SoftMax;
    t.ops[NABLA_OP_SOFT_MAX_BACK] = SoftMaxBack;
    t.ops[NABLA_OP_SCALE] = Scale;
}

// The row gather and scatter family: GET_ROWS and SET_ROWS.
template <auto GetRows, auto SetRows> void nabla_cuda_op_rows_gather_scatter(nabla_cuda_op_table & t) {
    t.ops[NABLA_OP_GET_ROWS] = GetRows;
    t.ops[NABLA_OP_SET_ROWS] = SetRows;
}

// The normalization family: NORM through its entry with no fused nodes, RMS_NORM, RMS_NORM_BACK,
// GROUP_NORM and L2_NORM.
template <auto Norm, auto RmsNorm, auto RmsNormBack, auto GroupNorm, auto L2Norm>
void nabla_cuda_op_rows_norm(nabla_cuda_op_table & t) {
    t.ops[NABLA_OP_NORM] = nabla_cuda_row_unfused<Norm>;
    t.ops[NABLA_OP_RMS_NORM] = RmsNorm;
    t.ops[NABLA_OP_RMS_NORM_BACK] = RmsNormBack;
    t.ops[NABLA_OP_GROUP_NORM] = GroupNorm;
    t.ops[NABLA_OP_L2_NORM] = L2Norm;
}

// The matrix products: MUL_MAT with its operands, MUL_MAT_ID with the node alone.
template <auto MulMat, auto MulMatId> void nabla_cuda_op_rows_mul_mat(nabla_cuda_op_table & t) {
    t.ops[NABLA_OP_MUL_MAT] = nabla_cuda_row_mul_mat<MulMat>;
    t.ops[NABLA_OP_MUL_MAT_ID] = MulMatId;
}

// The rotary-embedding family: ROPE forward and ROPE_BACK.
template <auto Rope, auto RopeBack> void nabla_cuda_op_rows_rope(nabla_cuda_op_table & t) {
    t.ops[NABLA_OP_ROPE] = Rope;
    t.ops[NABLA_OP_ROPE_BACK] = RopeBack;
}

// The state-space family: SSM_CONV through its entry with no fused nodes, and SSM_SCAN.
template <auto SsmConv, auto SsmScan> void nabla_cuda_op_rows_ssm(nabla_cuda_op_table & t) {
    t.ops[NABLA_OP_SSM_CONV] = nabla_cuda_row_unfused<SsmConv>;
    t.ops[NABLA_OP_SSM_SCAN] = SsmScan;
}

// The triangular, indexer and selection-mask family: SOLVE_TRI, TRI, FILL, LIGHTNING_INDEXER and
// TOP_K_MASK, each with the node alone.
template <auto SolveTri, auto Tri, auto Fill, auto LightningIndexer, auto TopKMask>
void nabla_cuda_op_rows_triangular_indexer(nabla_cuda_op_table & t) {
    t.ops[NABLA_OP_SOLVE_TRI] = SolveTri;
    t.ops[NABLA_OP_TRI] = Tri;
    t.ops[NABLA_OP_FILL] = Fill;
    t.ops[NABLA_OP_LIGHTNING_INDEXER] = LightningIndexer;
    t.ops[NABLA_OP_TOP_K_MASK] = TopKMask;
}

// The element-wise, concatenation, set and sort family: the unary functions (every UNARY
// sub-operation, SQR, SQRT, SIN, COS, LOG), LEAKY_RELU, the seven GLU forms, SILU_BACK, CLAMP,
// CONCAT, SET, ARGSORT, ARGMAX and COUNT_EQUAL. E names each entry as a static member.
template <typename E> void nabla_cuda_op_rows_elementwise(nabla_cuda_op_table & t) {
    const nabla_cuda_node_entry unary[NABLA_UNARY_OP_COUNT] = {
        E::abs,      E::sgn,        E::neg,   E::step,      E::tanh,        E::elu,   E::relu,  E::sigmoid,
        E::gelu,     E::gelu_quick, E::silu,  E::hardswish, E::hardsigmoid, E::exp,   E::expm1, E::softplus,
        E::gelu_erf, E::xielu,      E::floor, E::ceil,      E::round,       E::trunc,
    };
    for (int sub = 0; sub < NABLA_UNARY_OP_COUNT; ++sub) {
        t.unary[sub] = unary[sub];
    }
    t.ops[NABLA_OP_SQR] = E::sqr;
    t.ops[NABLA_OP_SQRT] = E::sqrt;
    t.ops[NABLA_OP_SIN] = E::sin;
    t.ops[NABLA_OP_COS] = E::cos;
    t.ops[NABLA_OP_LOG] = E::log;
    t.ops[NABLA_OP_LEAKY_RELU] = E::leaky_relu;
    t.glu[NABLA_GLU_OP_REGLU] = E::reglu;
    t.glu[NABLA_GLU_OP_GEGLU] = E::geglu;
    t.glu[NABLA_GLU_OP_SWIGLU] = E::swiglu;
    t.glu[NABLA_GLU_OP_SWIGLU_OAI] = E::swiglu_oai;
    t.glu[NABLA_GLU_OP_GEGLU_ERF] = E::geglu_erf;
    t.glu[NABLA_GLU_OP_GEGLU_QUICK] = E::geglu_quick;
    t.glu[NABLA_GLU_OP_SWIGLU_CLAMP] = E::swiglu_clamp;
    t.ops[NABLA_OP_SILU_BACK] = E::silu_back;
    t.ops[NABLA_OP_CLAMP] = E::clamp;
    t.ops[NABLA_OP_CONCAT] = E::concat;
    t.ops[NABLA_OP_SET] = E::set;
    t.ops[NABLA_OP_ARGSORT] = E::argsort;
    t.ops[NABLA_OP_ARGMAX] = E::argmax;
    t.ops[NABLA_OP_COUNT_EQUAL] = E::count_equal;
}

// The reductions and top-k selection: SUM, SUM_ROWS, MEAN and TOP_K, each with the node alone.
template <auto Sum, auto SumRows, auto Mean, auto TopK> void nabla_cuda_op_rows_reduce(nabla_cuda_op_table & t) {
    t.ops[NABLA_OP_SUM] = Sum;
    t.ops[NABLA_OP_SUM_ROWS] = SumRows;
    t.ops[NABLA_OP_MEAN] = Mean;
    t.ops[NABLA_OP_TOP_K] = TopK;
}

// The recurrent family: GATED_DELTA_NET (snapshots into the node), RWKV_WKV6, GATED_LINEAR_ATTN and
// RWKV_WKV7, each with the node alone.
template <auto GatedDeltaNet, auto Wkv6, auto GatedLinearAttn, auto Wkv7>
void nabla_cuda_op_rows_recurrent(nabla_cuda_op_table & t) {
    t.ops[NABLA_OP_GATED_DELTA_NET] = GatedDeltaNet;
    t.ops[NABLA_OP_RWKV_WKV6] = Wkv6;
    t.ops[NABLA_OP_GATED_LINEAR_ATTN] = GatedLinearAttn;
    t.ops[NABLA_OP_RWKV_WKV7] = Wkv7;
}

// Flash attention: FLASH_ATTN_EXT with the node alone.
template <auto FlashAttnExt> void nabla_cuda_op_rows_fattn(nabla_cuda_op_table & t) {
    t.ops[NABLA_OP_FLASH_ATTN_EXT] = FlashAttnExt;
}

// Banded flash attention: FLASH_ATTN_EXT_BANDED with the node alone.
template <auto FlashAttnExtBanded> void nabla_cuda_op_rows_fattn_banded(nabla_cuda_op_table & t) {
    t.ops[NABLA_OP_FLASH_ATTN_EXT_BANDED] = FlashAttnExtBanded;
}

// The model-specific family: CUSTOM depth-mix nodes, then CUSTOM relative-bias-mask nodes (each
// taken when its test accepts it), and DSV4_HC_COMB, DSV4_HC_PRE, DSV4_HC_POST (no fused chain).
template <auto IsDepthMix, auto DepthMix, auto IsRelBiasMask, auto RelBiasMask, auto HcComb, auto HcPre, auto HcPost>
void nabla_cuda_op_rows_model_specific(nabla_cuda_op_table & t) {
    t.custom.push_back({IsDepthMix, DepthMix});
    t.custom.push_back({IsRelBiasMask, RelBiasMask});
    t.ops[NABLA_OP_DSV4_HC_COMB] = HcComb;
    t.ops[NABLA_OP_DSV4_HC_PRE] = HcPre;
    t.ops[NABLA_OP_DSV4_HC_POST] = nabla_cuda_row_unfused<HcPost>;
}

// The scans, indexed additions and convolutions: CUMSUM, ACC, ADD_ID, ARANGE, DIAG, CONV_2D and
// CONV_3D, each with the node alone.
template <auto Cumsum, auto Acc, auto AddId, auto Arange, auto Diag, auto Conv2d, auto Conv3d>
void nabla_cuda_op_rows_scan_index_conv(nabla_cuda_op_table & t) {
    t.ops[NABLA_OP_CUMSUM] = Cumsum;
    t.ops[NABLA_OP_ACC] = Acc;
    t.ops[NABLA_OP_ADD_ID] = AddId;
    t.ops[NABLA_OP_ARANGE] = Arange;
    t.ops[NABLA_OP_DIAG] = Diag;
    t.ops[NABLA_OP_CONV_2D] = Conv2d;
    t.ops[NABLA_OP_CONV_3D] = Conv3d;
}

// The resampling, padding and signal family: UPSCALE, PAD_REFLECT_1D, ROLL, TIMESTEP_EMBEDDING and
// SLEEP, each with the node alone.
template <auto Upscale, auto PadReflect1d, auto Roll, auto TimestepEmbedding, auto Sleep>
void nabla_cuda_op_rows_resample_pad(nabla_cuda_op_table & t) {
    t.ops[NABLA_OP_UPSCALE] = Upscale;
    t.ops[NABLA_OP_PAD_REFLECT_1D] = PadReflect1d;
    t.ops[NABLA_OP_ROLL] = Roll;
    t.ops[NABLA_OP_TIMESTEP_EMBEDDING] = TimestepEmbedding;
    t.ops[NABLA_OP_SLEEP] = Sleep;
}

// The convolution-periphery and training family: CONV_2D_DW, CONV_TRANSPOSE_2D, CONV_TRANSPOSE_1D,
// COL2IM_1D, IM2COL, IM2COL_3D, POOL_2D, POOL_1D, PAD (constant and circular), OUT_PROD,
// CROSS_ENTROPY_LOSS, CROSS_ENTROPY_LOSS_BACK, OPT_STEP_ADAMW, OPT_STEP_SGD and GET_ROWS_BACK, each
// with the node alone. E names each entry as a static member.
template <typename E> void nabla_cuda_op_rows_periphery(nabla_cuda_op_table & t) {
    t.ops[NABLA_OP_CONV_2D_DW] = E::conv_2d_dw;
    t.ops[NABLA_OP_CONV_TRANSPOSE_2D] = E::conv_transpose_2d;
    t.ops[NABLA_OP_CONV_TRANSPOSE_1D] = E::conv_transpose_1d;
    t.ops[NABLA_OP_COL2IM_1D] = E::col2im_1d;
    t.ops[NABLA_OP_IM2COL] = E::im2col;
    t.ops[NABLA_OP_IM2COL_3D] = E::im2col_3d;
    t.ops[NABLA_OP_POOL_2D] = E::pool_2d;
    t.ops[NABLA_OP_POOL_1D] = E::pool_1d;
    t.ops[NABLA_OP_PAD] = E::pad;
    t.ops[NABLA_OP_OUT_PROD] = E::out_prod;
    t.ops[NABLA_OP_CROSS_ENTROPY_LOSS] = E::cross_entropy_loss;
    t.ops[NABLA_OP_CROSS_ENTROPY_LOSS_BACK] = E::cross_entropy_loss_back;
    t.ops[NABLA_OP_OPT_STEP_ADAMW] = E::opt_step_adamw;
    t.ops[NABLA_OP_OPT_STEP_SGD] = E::opt_step_sgd;
    t.ops[NABLA_OP_GET_ROWS_BACK] = E::get_rows_back;
}

// Whether table t takes node anywhere: a no-work row, or an entry for its operation (its UNARY or GLU
// sub-operation, or a CUSTOM row that accepts it). What the device's support answer asks last.
bool nabla_cuda_op_table_has_row(const nabla_cuda_op_table & t, const nabla_tensor * node);

// Dispatches node through table t: false, launching nothing, when the operation has no row;
// otherwise the entry runs on the context's current stream, and a pending CUDA error is fatal
// with the operation's name.
bool nabla_cuda_compute_forward_with(const nabla_cuda_op_table & t, nabla_backend_cuda_context & ctx,
                                     nabla_tensor * node);
bool nabla_cuda_compute_forward(nabla_backend_cuda_context & ctx, nabla_tensor * node);
