/*
 * Decides from links, shapes, types and device properties whether matrix products can be computed
 * in one launch with the nodes around them: a gated FFN with its scales and biases, a weighted sum
 * over experts, or a routed and a shared FFN together. The answers are booleans, pointers to
 * tensors the graph already holds, or a filled match record; the graph is only read.
 * nabla_cuda_fused_ffn_up_gate is the structural test that both the tile predicates and the
 * shared-expert match build on, while the per-family predicates add types, sizes and the device.
 * Family choices come in through nabla_cuda_mm_fusion_decisions, so a caller can pass its own
 * table instead of the process-wide one.
 */
#include "cuda-mm-fusion.h"

#include "core/cuda-arch.h"
#include "base/nabla-impl.h"
#include "mmq/cuda-mmq-front.h"
#include "mmv/cuda-mm-paths.h"

#include <vector>

namespace {

bool is_product(const nabla_tensor * t) { return t->op == NABLA_OP_MUL_MAT || t->op == NABLA_OP_MUL_MAT_ID; }

bool is_operand_of(const nabla_tensor * node, const nabla_tensor * t) { return node->src[0] == t || node->src[1] == t; }

// The tile family's own occupancy test on the given device entry (the match step's, which tests
// fake), with the precision switch read once per process and this build's architectures.
bool mmq_wave_efficient_here(nabla_type type, int32_t prec, int64_t nrows, int64_t ncols, int64_t nbatch,
                             const nabla_cuda_device_entry & dev) {
    static const nabla_prec env = nabla_cuda_mmq_get_prec_env();
    return nabla_cuda_mmq_wave_efficient_on(type, prec, nrows, ncols, nbatch, dev, env, nabla_cuda_compiled_archs());
}

// The number of columns a product's family decisions are asked about.
int64_t product_columns(const nabla_tensor * product) {
    // The routed product keeps its columns one dimension further out: src[1] of [4096, 7] on
    // MUL_MAT and of [4096, 1, 7] on MUL_MAT_ID both give 7.
    return product->op == NABLA_OP_MUL_MAT_ID ? product->src[1]->ne[2] : product->src[1]->ne[1];
}

}   // namespace

const nabla_cuda_mm_fusion_decisions & nabla_cuda_mm_fusion_decisions_get() {
    // Built on the first call and shared by later ones, so the returned reference stays valid for
    // the rest of the process.
    static const nabla_cuda_mm_fusion_decisions decisions = {
        nabla_cuda_mm_family_tests_get(),
        mmq_wave_efficient_here,
        turing_mma_available,
    };
    return decisions;
}

// Walks back from the GLU: src[0] has to be the end of the gate chain and src[1] the end of the up
// chain, each chain being product, then optional scale, then optional bias. Swapping up and gate
// in the call therefore fails the match. Only the links and ops of the scale and bias nodes are
// tested here; the size and type of a scale are the business of nabla_cuda_mul_mat_scale_of and
// nabla_cuda_mul_mat_id_scale_of.
bool nabla_cuda_fused_ffn_up_gate(const nabla_tensor * up, const nabla_tensor * gate, const nabla_tensor * glu,
                                  const nabla_tensor * up_bias_node, const nabla_tensor * gate_bias_node,
                                  const nabla_tensor * up_scale_node, const nabla_tensor * gate_scale_node) {
    const bool has_bias = up_bias_node != nullptr || gate_bias_node != nullptr;
    const bool has_scale = up_scale_node != nullptr || gate_scale_node != nullptr;
    // Bias and scale come in pairs: a node on just one of the two branches declines the fusion.
    if (has_bias && (up_bias_node == nullptr || gate_bias_node == nullptr)) {
        return false;
    }
    if (has_scale && (up_scale_node == nullptr || gate_scale_node == nullptr)) {
        return false;
    }
    const nabla_tensor * ffn_up = up;
    const nabla_tensor * ffn_gate = gate;
    NABLA_ASSERT(ffn_up && ffn_gate && glu);
    const bool mm_pair = up->op == NABLA_OP_MUL_MAT && gate->op == NABLA_OP_MUL_MAT;
    const bool mm_id_pair = up->op == NABLA_OP_MUL_MAT_ID && gate->op == NABLA_OP_MUL_MAT_ID;
    if ((!mm_pair && !mm_id_pair) || glu->op != NABLA_OP_GLU) {
        return false;
    }
    // The scale sits before the bias, so with both present the bias node has to consume the scaled
    // result, not the raw product.
    const nabla_tensor * up_out = has_scale ? up_scale_node : up;
    const nabla_tensor * gate_out = has_scale ? gate_scale_node : gate;
    if (glu->src[0] != (has_bias ? gate_bias_node : gate_out) || glu->src[1] != (has_bias ? up_bias_node : up_out)) {
        return false;
    }
    if (has_scale) {
        if (up_scale_node->op != NABLA_OP_MUL || gate_scale_node->op != NABLA_OP_MUL) {
            return false;
        }
        if (!is_operand_of(gate_scale_node, gate) || !is_operand_of(up_scale_node, up)) {
            return false;
        }
    }
    if (has_bias) {
        if (mm_pair) {
            if (up_bias_node->op != NABLA_OP_ADD || gate_bias_node->op != NABLA_OP_ADD) {
                return false;
            }
            // ADD is accepted with the product on either side, whereas the ADD_ID branch below
            // wants it in src[0], since there the operands have distinct roles.
            if (!is_operand_of(up_bias_node, up_out) || !is_operand_of(gate_bias_node, gate_out)) {
                return false;
            }
        } else {
            if (up_bias_node->op != NABLA_OP_ADD_ID || gate_bias_node->op != NABLA_OP_ADD_ID) {
                return false;
            }
            if (up_bias_node->src[0] != up_out || gate_bias_node->src[0] != gate_out) {
                return false;
            }
            // The per-expert bias must be picked by the same ids tensor as the product, otherwise
            // rows would get the bias of another expert.
            if (up_bias_node->src[2] != up->src[2] || gate_bias_node->src[2] != gate->src[2]) {
                return false;
            }
        }
    }
    const nabla_tensor * up_w = up->src[0];
    const nabla_tensor * gate_w = gate->src[0];
    // One launch walks both weights with a single type, shape and set of strides, so the two have
    // to agree in all of them.
    if (up_w->type != gate_w->type || !nabla_are_same_shape(up_w, gate_w) || !nabla_are_same_stride(up_w, gate_w)) {
        return false;
    }
    // This compares pointers: two tensors with equal contents but separate nodes do not count as a
    // shared input.
    if (up->src[1] != gate->src[1]) {
        return false;
    }
    if (mm_id_pair && up->src[2] != gate->src[2]) {
        return false;
    }
    const int32_t glu_op = nabla_get_op_params_i32(glu, 0);
    const bool glu_ok = glu_op == NABLA_GLU_OP_SWIGLU || glu_op == NABLA_GLU_OP_GEGLU ||
                        glu_op == NABLA_GLU_OP_SWIGLU_OAI || glu_op == NABLA_GLU_OP_SWIGLU_CLAMP;
    return glu_ok && nabla_get_op_params_i32(glu, 1) == 0;
}

// Accepts a floating-point product for the vector path. The gate's weight is put to the same
// family test as the product's, with the same column count; a null gate_product means there is no
// gate to ask about.
bool nabla_cuda_mmvf_fusion_ok(const nabla_tensor * product, const nabla_tensor * gate_product,
                               const nabla_cuda_device_entry & dev, const nabla_cuda_mm_fusion_decisions & d) {
    const nabla_tensor * w = product->src[0];
    if (w->type != NABLA_TYPE_F32 && w->type != NABLA_TYPE_F16 && w->type != NABLA_TYPE_BF16 &&
        w->type != NABLA_TYPE_F8_E4M3) {
        return false;
    }
    if (product->src[1]->type != NABLA_TYPE_F32 || product->type != NABLA_TYPE_F32) {
        return false;
    }
    const int64_t n = product_columns(product);
    if (!d.families.mmvf(w, dev.cc, dev.warp_size, n)) {
        return false;
    }
    if (gate_product != nullptr && !d.families.mmvf(gate_product->src[0], dev.cc, dev.warp_size, n)) {
        return false;
    }
    // The fused launch yields one output column, which is counted in ne[1] for MUL_MAT and in
    // ne[2] for MUL_MAT_ID.
    return product->op == NABLA_OP_MUL_MAT ? product->ne[1] == 1 : product->ne[2] == 1;
}

// Accepts a product for the quantized vector path. A MUL_MAT must have a single output column,
// while a MUL_MAT_ID may have as many as the family's own batch limit for this weight type and
// device.
bool nabla_cuda_mmvq_fusion_ok(const nabla_tensor * product, const nabla_cuda_device_entry & dev,
                               const nabla_cuda_mm_fusion_decisions & d) {
    const int cc = dev.cc;
    if (cc < 700) {
        return false;
    }
    const nabla_tensor * w = product->src[0];
    if (product->op == NABLA_OP_MUL_MAT && product->ne[1] != 1) {
        return false;
    }
    if (product->op == NABLA_OP_MUL_MAT_ID && product->ne[2] > d.families.mmvq_mmid_max_batch(w->type, cc)) {
        return false;
    }
    if (!d.families.mmvq(w->type, cc, product->src[1]->ne[1]) || nabla_cuda_mm_src0_padded_view(w)) {
        return false;
    }
    if (product->src[1]->type != NABLA_TYPE_F32 || product->type != NABLA_TYPE_F32) {
        return false;
    }
    // A routed product that the few-column tile test claims is left to that path. The op is tested
    // first, so mmq_few is asked with src[2] only for MUL_MAT_ID, where it holds the ids.
    return product->op != NABLA_OP_MUL_MAT_ID || !d.families.mmq_few(w, product->src[1], product->src[2], cc);
}

// Tests what the gated tile launch needs of the pair itself, without asking which family the
// product would take; nabla_cuda_mmq_fusion_ok adds that. Biases are passed on as null, so a GLU
// fed by bias nodes does not match here.
bool nabla_cuda_mmq_glu_fusion_ok(const nabla_tensor * up, const nabla_tensor * gate, const nabla_tensor * glu,
                                  const nabla_cuda_device_entry & dev, const nabla_tensor * up_scale_node,
                                  const nabla_tensor * gate_scale_node, const nabla_cuda_mm_fusion_decisions & d) {
    if (!is_product(up)) {
        return false;
    }
    const nabla_type t = up->src[0]->type;
    // the gated launcher table alone names the types whose tiles take a gate (whole tiles only)
    if (!nabla_cuda_mmq_fuses_gate(t) || up->src[1]->type != NABLA_TYPE_F32 || up->src[0]->ne[1] % 128 != 0) {
        return false;
    }
    // only the nvfp4 epilogue applies the weights' one-value scales: another type's fused tile
    // would drop them
    if ((up_scale_node != nullptr || gate_scale_node != nullptr) && t != NABLA_TYPE_NVFP4) {
        return false;
    }
    if (!nabla_cuda_fused_ffn_up_gate(up, gate, glu, nullptr, nullptr, up_scale_node, gate_scale_node)) {
        return false;
    }
    if (nabla_get_src_prec(up, 1) != nabla_get_src_prec(gate, 1)) {
        return false;
    }
    // SWIGLU_OAI is taken only with exactly 1.702 and 7 in parameters 2 and 3; a node carrying
    // 1.7, for example, is declined. The other GLU ops skip this test.
    if (nabla_get_op_params_i32(glu, 0) == NABLA_GLU_OP_SWIGLU_OAI &&
        (nabla_get_op_params_f32(glu, 2) != 1.702f || nabla_get_op_params_f32(glu, 3) != 7.0f)) {
        return false;
    }
    return d.turing_mma(dev.cc);
}

// Fuses only where the tile family would be chosen for the product: the pair must pass the
// structural test, the vector family must not claim the column count, and the tile family must
// accept it. The occupancy test comes last and is asked with the same columns and a batch derived
// below.
bool nabla_cuda_mmq_fusion_ok(const nabla_tensor * up, const nabla_tensor * gate, const nabla_tensor * glu,
                              const nabla_tensor * up_scale_node, const nabla_tensor * gate_scale_node,
                              const nabla_cuda_device_entry & dev, const nabla_cuda_mm_fusion_decisions & d) {
    if (nabla_get_op_params_i32(up, 1) != 0 || nabla_get_op_params_i32(gate, 1) != 0) {
        return false;
    }
    if (!nabla_cuda_mmq_glu_fusion_ok(up, gate, glu, dev, up_scale_node, gate_scale_node, d)) {
        return false;
    }
    const nabla_tensor * w = up->src[0];
    if (nabla_cuda_mm_src0_padded_view(w) || nabla_cuda_mm_src0_padded_view(gate->src[0])) {
        return false;
    }
    const int cc = dev.cc;
    const bool with_ids = up->op == NABLA_OP_MUL_MAT_ID;
    const int64_t n = product_columns(up);
    int64_t batch = 0;
    bool mmvq_applies = false;
    if (with_ids) {
        mmvq_applies = n <= d.families.mmvq_mmid_max_batch(w->type, cc);
        // The batch of a routed product is the number of weight matrices, ne[2] of the weight.
        batch = w->ne[2];
    } else {
        mmvq_applies = d.families.mmvq(w->type, cc, n);
        // A plain product counts the outer dimensions of its input: src[1] of [4096, 512, 2, 3]
        // gives n = 512 and a batch of 6.
        batch = up->src[1]->ne[2] * up->src[1]->ne[3];
        if (d.families.mmq_few(w, up->src[1], nullptr, cc)) {
            return false;
        }
    }
    if (mmvq_applies) {
        return false;
    }
    if (!d.families.mmq(w->type, cc, n, with_ids ? w->ne[2] : 0)) {
        return false;
    }
    return d.mmq_wave_efficient(w->type, nabla_get_src_prec(up, 1), w->ne[1], n, batch, dev);
}

// Returns the operand that the MUL applies to the product, whichever side it is on, or null when
// the MUL is not a plain one-value scale. Requiring the MUL to keep the product's shape means the
// scale adds no broadcasting of its own. Only NVFP4 and F8_E4M3 weights qualify.
const nabla_tensor * nabla_cuda_mul_mat_scale_of(const nabla_tensor * mul, const nabla_tensor * product) {
    const nabla_tensor * s = nullptr;
    if (mul->src[0] == product) {
        s = mul->src[1];
    } else if (mul->src[1] == product) {
        s = mul->src[0];
    } else {
        return nullptr;
    }
    const nabla_type wt = product->src[0]->type;
    if (s == nullptr || (wt != NABLA_TYPE_NVFP4 && wt != NABLA_TYPE_F8_E4M3)) {
        return nullptr;
    }
    if (mul->type != NABLA_TYPE_F32 || s->type != NABLA_TYPE_F32 || !nabla_is_contiguous(s) ||
        nabla_nelements(s) != 1 || !nabla_are_same_shape(mul, product)) {
        return nullptr;
    }
    return s;
}

// Follows the links RESHAPE, REPEAT, GET_ROWS, MUL from a per-expert scale to the product and
// returns the tensor before the RESHAPE. The ops of these nodes are not tested, only their links,
// so the caller has to have matched the op sequence first. GET_ROWS must select with the product's
// own ids, so each row meets the scale of the expert that made it.
const nabla_tensor * nabla_cuda_mul_mat_id_scale_of(const nabla_tensor * reshape, const nabla_tensor * repeat,
                                                    const nabla_tensor * get_rows, const nabla_tensor * mul,
                                                    const nabla_tensor * product) {
    if (repeat->src[0] != reshape || get_rows->src[0] != repeat || get_rows->src[1] != product->src[2]) {
        return nullptr;
    }
    if (!((mul->src[0] == product && mul->src[1] == get_rows) || (mul->src[1] == product && mul->src[0] == get_rows))) {
        return nullptr;
    }
    const nabla_type wt = product->src[0]->type;
    if ((wt != NABLA_TYPE_NVFP4 && wt != NABLA_TYPE_F8_E4M3) || mul->type != NABLA_TYPE_F32) {
        return nullptr;
    }
    const nabla_tensor * s = reshape->src[0];
    // One value per expert: a weight of [4096, 2048, 8] needs a scale of exactly 8 elements.
    if (s == nullptr || s->type != NABLA_TYPE_F32 || !nabla_is_contiguous(s) ||
        nabla_nelements(s) != product->src[0]->ne[2] || !nabla_are_same_shape(mul, product)) {
        return nullptr;
    }
    return s;
}

// For ADD, null tells the caller that the product is no operand of the bias node. For ADD_ID a
// wrong link is an assertion failure instead, so callers must have checked src[0] before asking.
const nabla_tensor * nabla_cuda_bias_of(const nabla_tensor * bias_node, const nabla_tensor * mul_node,
                                        nabla_op bias_op) {
    if (bias_op == NABLA_OP_ADD) {
        if (bias_node->src[0] == mul_node) {
            return bias_node->src[1];
        }
        if (bias_node->src[1] == mul_node) {
            return bias_node->src[0];
        }
        return nullptr;
    }
    NABLA_ASSERT(bias_op == NABLA_OP_ADD_ID);
    NABLA_ASSERT(bias_node->src[0] == mul_node);
    return bias_node->src[1];
}

// Splits a MUL into the operand with the node's full shape and the one holding a single value per
// row: for a node of [4096, 8, 32, 1] the row operand is [1, 8, 32, 1]. When both orders fit, as
// with ne[0] == 1, src[0] is taken as the full one. The outputs are written only on success.
bool nabla_cuda_split_row_operand(const nabla_tensor * node, const nabla_tensor ** full, const nabla_tensor ** row) {
    auto split = [node](const nabla_tensor * f, const nabla_tensor * r) {
        return f != nullptr && r != nullptr && f->type == NABLA_TYPE_F32 && nabla_is_contiguous(f) &&
               nabla_are_same_shape(f, node) && r->type == NABLA_TYPE_F32 && nabla_is_contiguous(r) && r->ne[0] == 1 &&
               r->ne[1] == node->ne[1] && r->ne[2] == node->ne[2] && r->ne[3] == node->ne[3];
    };
    if (split(node->src[0], node->src[1])) {
        *full = node->src[0];
        *row = node->src[1];
        return true;
    }
    if (split(node->src[1], node->src[0])) {
        *full = node->src[1];
        *row = node->src[0];
        return true;
    }
    return false;
}

namespace {

bool f32_contiguous_mul(const nabla_tensor * t) {
    return t->op == NABLA_OP_MUL && t->type == NABLA_TYPE_F32 && nabla_is_contiguous(t);
}

}   // namespace

// Matches one or two MULs, then a VIEW per expert and the ADDs that sum the views, where dimension
// 1 of the MUL result counts the experts. The record is built in a local and copied to *match only
// at the end, so a failed match leaves the caller's record untouched.
bool nabla_cuda_moe_weighted_sum_match(const nabla_cgraph * cgraph, int i, nabla_cuda_moe_weighted_sum * match) {
    const nabla_tensor * n0 = cgraph->nodes[i];
    const nabla_tensor * experts = nullptr;
    const nabla_tensor * row0 = nullptr;
    if (!f32_contiguous_mul(n0) || !nabla_cuda_split_row_operand(n0, &experts, &row0)) {
        return false;
    }
    nabla_cuda_moe_weighted_sum m;
    m.experts = experts;
    m.weights = row0;
    const nabla_tensor * s = n0;
    int n_muls = 1;
    if (i + 1 < cgraph->n_nodes && f32_contiguous_mul(cgraph->nodes[i + 1])) {
        const nabla_tensor * full = nullptr;
        const nabla_tensor * row = nullptr;
        // With a second MUL on top of the first, the first row operand turns out to be the expert
        // scale and the second one the weights. If the second MUL does not fit, the run stays at
        // one MUL and the loop below then fails on that node.
        if (nabla_cuda_split_row_operand(cgraph->nodes[i + 1], &full, &row) && full == n0) {
            m.expert_scale = row0;
            m.weights = row;
            s = cgraph->nodes[i + 1];
            n_muls = 2;
        }
    }
    const int64_t n = s->ne[1];
    // One expert would leave no ADD to end the run. The upper bound matches the size of the views
    // array and keeps the run at 31 nodes or fewer.
    if (n < 2 || n > 15) {
        return false;
    }
    // n views, n - 1 ADDs and the MULs: 8 experts with two MULs give 16 + 2 - 1 = 17 nodes.
    const int run = (int) (2 * n) + n_muls - 1;
    if (i + run > cgraph->n_nodes) {
        return false;
    }
    int n_views = 0;
    int n_adds = 0;
    const nabla_tensor * views[15] = {};
    for (int k = i + n_muls; k < i + run; ++k) {
        const nabla_tensor * node = cgraph->nodes[k];
        if (node->op == NABLA_OP_VIEW) {
            if (n_views >= n) {
                return false;
            }
            // Each VIEW must be the slice of the next expert in order, with the outer dimensions
            // flattened into rows: view k starts at k * nb[1] and steps by nb[2]. For s of [4096,
            // 8, 32, 1] each is [4096, 32].
            const bool ok = node->src[0] == s && node->view_src == s && node->type == NABLA_TYPE_F32 &&
                            node->ne[0] == s->ne[0] && node->ne[1] == s->ne[2] * s->ne[3] && node->ne[2] == 1 &&
                            node->ne[3] == 1 && node->nb[0] == s->nb[0] && node->nb[1] == s->nb[2] &&
                            node->view_offs == (size_t) n_views * s->nb[1];
            if (!ok) {
                return false;
            }
            views[n_views++] = node;
        } else if (node->op == NABLA_OP_ADD) {
            // ADD number k reads view k + 1, so at least k + 2 views must have been seen by then;
            // this also keeps the index into views on filled entries.
            if (n_adds >= n - 1 || n_views < n_adds + 2 || node->type != NABLA_TYPE_F32) {
                return false;
            }
            // The first ADD starts from view 0, and later ones must take the node directly before
            // them as the running sum. An ADD that continues the sum right after a VIEW is thus
            // not matched.
            const nabla_tensor * first = n_adds == 0 ? views[0] : cgraph->nodes[k - 1];
            if (node->src[0] != first || node->src[1] != views[n_adds + 1]) {
                return false;
            }
            ++n_adds;
        } else {
            return false;
        }
    }
    nabla_tensor * last = cgraph->nodes[i + run - 1];
    // The run length is fixed, so n - 1 ADDs also imply that all n views were found. The result
    // must be a contiguous matrix with one row per token.
    if (last->op != NABLA_OP_ADD || n_adds != n - 1 || !nabla_is_contiguous(last) || last->ne[0] != s->ne[0] ||
        last->ne[1] != s->ne[2] * s->ne[3] || last->ne[2] != 1 || last->ne[3] != 1) {
        return false;
    }
    std::vector<nabla_op> ops((size_t) run);
    std::vector<int> idxs((size_t) run);
    for (int k = 0; k < run; ++k) {
        ops[(size_t) k] = cgraph->nodes[i + k]->op;
        idxs[(size_t) k] = i + k;
    }
    const int out = i + run - 1;
    // Only the last ADD is listed as an output; the subgraph test has to agree that the other
    // nodes of the run may disappear into the launch.
    if (!nabla_can_fuse_subgraph(cgraph, idxs.data(), run, ops.data(), &out, 1)) {
        return false;
    }
    m.out = last;
    m.run_length = run;
    *match = m;
    return true;
}

// Matches a routed gated FFN at i .. i+2 and a shared one at j .. j+2, which need not be adjacent,
// so that one launch can compute both. Both GLUs are outputs; the four products are internal.
bool nabla_cuda_moe_shared_expert_match(const nabla_cgraph * cgraph, int i, int j) {
    if (i + 2 >= cgraph->n_nodes || j + 2 >= cgraph->n_nodes) {
        return false;
    }
    const int idxs[6] = {i, i + 1, i + 2, j, j + 1, j + 2};
    const nabla_op ops[6] = {NABLA_OP_MUL_MAT_ID, NABLA_OP_MUL_MAT_ID, NABLA_OP_GLU,
                             NABLA_OP_MUL_MAT,    NABLA_OP_MUL_MAT,    NABLA_OP_GLU};
    const int outs[2] = {i + 2, j + 2};
    if (!nabla_can_fuse_subgraph(cgraph, idxs, 6, ops, outs, 2)) {
        return false;
    }
    auto split = [cgraph](int at, const nabla_tensor ** gate, const nabla_tensor ** up) {
        const nabla_tensor * glu = cgraph->nodes[at + 2];
        const nabla_tensor * a = cgraph->nodes[at];
        const nabla_tensor * b = cgraph->nodes[at + 1];
        // The two products may appear in either node order, since the GLU's operand order alone
        // says which is the gate and which is up.
        if (!((glu->src[0] == a && glu->src[1] == b) || (glu->src[0] == b && glu->src[1] == a))) {
            return false;
        }
        *gate = glu->src[0];
        *up = glu->src[1];
        return true;
    };
    const nabla_tensor * r_gate = nullptr;
    const nabla_tensor * r_up = nullptr;
    const nabla_tensor * s_gate = nullptr;
    const nabla_tensor * s_up = nullptr;
    if (!split(i, &r_gate, &r_up) || !split(j, &s_gate, &s_up)) {
        return false;
    }
    const nabla_tensor * r_glu = cgraph->nodes[i + 2];
    const nabla_tensor * s_glu = cgraph->nodes[j + 2];
    if (!nabla_cuda_fused_ffn_up_gate(r_up, r_gate, r_glu, nullptr, nullptr, nullptr, nullptr) ||
        !nabla_cuda_fused_ffn_up_gate(s_up, s_gate, s_glu, nullptr, nullptr, nullptr, nullptr)) {
        return false;
    }
    const nabla_tensor * r_w = r_up->src[0];
    const nabla_tensor * s_w = s_up->src[0];
    // The buffer is tested for null before anything later relies on the routed weight being placed
    // in memory.
    if (r_w->buffer == nullptr || !nabla_is_quantized(r_w->type)) {
        return false;
    }
    const nabla_tensor * r_x = r_up->src[1];
    const nabla_tensor * s_x = s_up->src[1];
    // the routed activations are the shared ones as [n_embd, 1, tokens]: a RESHAPE, or the expert
    // block's VIEW from the same first element
    const size_t s_offs = s_x->view_src != nullptr ? s_x->view_offs : 0;
    // Offsets are compared against the shared input's own, because that input may itself be a
    // view: if it records 4096, the routed VIEW must record 4096 too.
    const bool same_rows = r_x->op == NABLA_OP_RESHAPE || (r_x->op == NABLA_OP_VIEW && r_x->view_offs == s_offs);
    // The token count moves from ne[1] to ne[2]: a shared input of [4096, 32] pairs with a routed
    // one of [4096, 1, 32]. Contiguity on both sides makes them the same rows in memory.
    if (!same_rows || r_x->src[0] != s_x || r_x->ne[0] != s_x->ne[0] || r_x->ne[2] != s_x->ne[1] || r_x->ne[1] != 1 ||
        r_x->ne[3] != 1 || !nabla_is_contiguous(r_x) || !nabla_is_contiguous(s_x) || !nabla_is_matrix(s_x)) {
        return false;
    }
    // The shared weight has to look like one expert's matrix, with equal type, row length, row
    // count and row stride. NABLA_OP_NONE means it is a stored tensor and not the result of
    // another node.
    if (s_w->type != r_w->type || s_w->ne[0] != r_w->ne[0] || s_w->ne[1] != r_w->ne[1] || s_w->nb[1] != r_w->nb[1] ||
        !nabla_is_contiguous(s_w) || !nabla_is_matrix(s_w) || s_w->op != NABLA_OP_NONE || r_w->ne[3] != 1) {
        return false;
    }
    // Type, shape and strides of the gate weight already equal those of the shared up weight
    // through nabla_cuda_fused_ffn_up_gate, so only its layout and origin are left to test.
    const nabla_tensor * s_gw = s_gate->src[0];
    if (!nabla_is_contiguous(s_gw) || s_gw->op != NABLA_OP_NONE || !nabla_is_contiguous(r_glu) ||
        !nabla_is_contiguous(s_glu)) {
        return false;
    }
    // Both halves run under one activation, so the GLU op and its parameter 3 have to be equal.
    return nabla_get_op_params_i32(r_glu, 0) == nabla_get_op_params_i32(s_glu, 0) &&
           nabla_get_op_params_f32(r_glu, 3) == nabla_get_op_params_f32(s_glu, 3);
}
