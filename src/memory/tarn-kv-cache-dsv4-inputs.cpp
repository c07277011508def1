// Graph inputs of the DSV4 cache (see the header).
#include "tarn-kv-cache-dsv4-inputs.h"

#include "nabla-backend.h"
#include "base/tarn-impl.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

// Describes one index list of a plan: the tensor member it fills, the suffix of the tensor name,
// and whether the indices are 64-bit.
struct list_field {
    struct nabla_tensor * dsv4_comp_inputs::*field;
    const char * suffix;
    bool i64;
};

// Entry k must describe the same list as entry k of plan_lists(), with the same integer width. The
// two are matched by position alone, so a list added or moved here has to change there too.
const list_field LISTS[] = {
    {&dsv4_comp_inputs::state_pos, "_state_pos", false},
    {&dsv4_comp_inputs::state_persist_src_idxs, "_state_persist_src_idxs", false},
    {&dsv4_comp_inputs::state_persist_dst_idxs, "_state_persist_dst_idxs", false},
    {&dsv4_comp_inputs::state_restore_src_idxs, "_state_restore_src_idxs", false},
    {&dsv4_comp_inputs::state_restore_dst_idxs, "_state_restore_dst_idxs", false},
    {&dsv4_comp_inputs::state_snapshot_src_idxs, "_state_snapshot_src_idxs", false},
    {&dsv4_comp_inputs::state_snapshot_dst_idxs, "_state_snapshot_dst_idxs", false},
    {&dsv4_comp_inputs::state_read_idxs, "_state_read_idxs", false},
    {&dsv4_comp_inputs::state_write_idxs, "_state_write_idxs", true},
    {&dsv4_comp_inputs::state_write_pos, "_state_write_pos", false},
};

// The plan's lists in the order of LISTS, as (data, length, element size).
struct list_ref {
    // Borrowed from the plan's vector, so the reference is valid while the plan lives and its
    // lists are not resized.
    const void * data;
    size_t size;
    size_t elem;
};

std::vector<list_ref> plan_lists(const dsv4_comp_plan & p) {
    auto i32 = [](const std::vector<int32_t> & v) { return list_ref{v.data(), v.size(), sizeof(int32_t)}; };
    return {i32(p.state_pos),
            i32(p.state_persist_src_idxs),
            i32(p.state_persist_dst_idxs),
            i32(p.state_restore_src_idxs),
            i32(p.state_restore_dst_idxs),
            i32(p.state_snapshot_src_idxs),
            i32(p.state_snapshot_dst_idxs),
            i32(p.state_read_idxs),
            list_ref{p.state_write_idxs.data(), p.state_write_idxs.size(), sizeof(int64_t)},
            i32(p.state_write_pos)};
}

}   // namespace

// Creates the input tensors whose shapes the plan dictates. Values are written later by
// dsv4_set_comp_inputs(), after the graph has been given memory.
void dsv4_build_comp_inputs(struct nabla_context * ctx, dsv4_comp_inputs & out, const dsv4_comp_plan & plan,
                            const char * kind, const tarn_cparams & cparams, uint32_t n_stream) {
    const std::vector<list_ref> lists = plan_lists(plan);
    for (size_t k = 0; k < lists.size(); k++) {
        // A reference to the pointer member, so the assignments below land in out.
        struct nabla_tensor *& t = out.*(LISTS[k].field);
        t = nullptr;
        // An empty list leaves its tensor null. dsv4_can_reuse_comp_inputs() relies on this to
        // notice when a list appears or disappears.
        if (lists[k].size == 0) {
            continue;
        }
        t = nabla_new_tensor_1d(ctx, LISTS[k].i64 ? NABLA_TYPE_I64 : NABLA_TYPE_I32, (int64_t) lists[k].size);
        nabla_set_input(t);
        nabla_set_name(t, (std::string("dsv4_") + kind + LISTS[k].suffix).c_str());
    }
    out.kq_mask = nullptr;
    if (plan.n_kv > 0) {
        NABLA_ASSERT(n_stream > 0);
        NABLA_ASSERT(plan.n_visible.size() % n_stream == 0);
        const bool f16 = std::string(kind) == "lid" || cparams.flash_attn;
        // n_visible has one entry per token, divided evenly among the streams. With 8 tokens, 2
        // streams and n_kv 64 the mask is 64 x 4 x 1 x 2.
        out.kq_mask = nabla_new_tensor_4d(ctx, f16 ? NABLA_TYPE_F16 : NABLA_TYPE_F32, plan.n_kv,
                                          (int64_t) plan.n_visible.size() / n_stream, 1, n_stream);
        nabla_set_input(out.kq_mask);
        nabla_set_name(out.kq_mask, (std::string("dsv4_") + kind + "_kq_mask").c_str());
    }
}

// Tells whether tensors built for an earlier plan fit a new one. Only shapes are compared, as the
// values are written again for each run.
bool dsv4_can_reuse_comp_inputs(const dsv4_comp_inputs & in, const dsv4_comp_plan & plan, uint32_t n_tokens,
                                uint32_t n_stream) {
    const std::vector<list_ref> lists = plan_lists(plan);
    for (size_t k = 0; k < lists.size(); k++) {
        const struct nabla_tensor * t = in.*(LISTS[k].field);
        // A list that is empty now must have had no tensor before, and a non-empty one must find a
        // tensor of exactly its length.
        if (lists[k].size == 0 ? t != nullptr : (t == nullptr || t->ne[0] != (int64_t) lists[k].size)) {
            return false;
        }
    }
    // Without compressed rows no mask is built, so an existing mask means the graph was made for a
    // different case.
    if (plan.n_kv == 0) {
        return in.kq_mask == nullptr;
    }
    NABLA_ASSERT(n_stream > 0);
    const struct nabla_tensor * m = in.kq_mask;
    return m != nullptr && m->ne[0] == plan.n_kv && m->ne[1] == (int64_t) (n_tokens / n_stream) && m->ne[2] == 1 &&
           m->ne[3] == (int64_t) n_stream;
}

void dsv4_fill_comp_mask(struct nabla_tensor * dst, const dsv4_comp_plan & plan, uint32_t n_tokens, uint32_t n_stream) {
    // A mask may be absent, or may have been given no memory because the graph does not use it.
    // Neither leaves anything to fill.
    if (dst == nullptr || dst->buffer == nullptr) {
        return;
    }
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32 || dst->type == NABLA_TYPE_F16);
    NABLA_ASSERT(n_stream > 0);
    NABLA_ASSERT(n_tokens % n_stream == 0);
    NABLA_ASSERT(dst->ne[0] == plan.n_kv);
    NABLA_ASSERT(dst->ne[1] == (int64_t) n_tokens / n_stream);
    NABLA_ASSERT(dst->ne[2] == 1);
    NABLA_ASSERT(dst->ne[3] == n_stream);
    NABLA_ASSERT((int64_t) plan.n_visible.size() == (int64_t) n_tokens);
    // The values are written straight through dst->data, which needs memory the host can address.
    NABLA_ASSERT(nabla_backend_buffer_is_host(dst->buffer));
    const int64_t n_kv = plan.n_kv;
    const float ninf = -std::numeric_limits<float>::infinity();
    if (dst->type == NABLA_TYPE_F32) {
        float * d = (float *) dst->data;
        for (uint32_t i = 0; i < n_tokens; i++) {
            for (int64_t j = 0; j < n_kv; j++) {
                // The visible rows form a prefix. With n_visible 3 and n_kv 5 the row is 0, 0, 0,
                // -inf, -inf; adding -inf to a score removes it in the softmax. Token i runs
                // across the streams, whose blocks lie one after another.
                d[i * n_kv + j] = j < plan.n_visible[i] ? 0.0f : ninf;
            }
        }
    } else {
        // Both half-precision values are converted once, ahead of the loops, instead of once per
        // element.
        const nabla_fp16_t zero = nabla_fp32_to_fp16(0.0f);
        const nabla_fp16_t minus = nabla_fp32_to_fp16(ninf);
        nabla_fp16_t * d = (nabla_fp16_t *) dst->data;
        for (uint32_t i = 0; i < n_tokens; i++) {
            for (int64_t j = 0; j < n_kv; j++) {
                d[i * n_kv + j] = j < plan.n_visible[i] ? zero : minus;
            }
        }
    }
}

void dsv4_set_comp_inputs(const dsv4_comp_inputs & in, const dsv4_comp_plan & plan, const char * kind, bool debug,
                          uint32_t n_tokens, uint32_t n_stream) {
    const std::vector<list_ref> lists = plan_lists(plan);
    for (size_t k = 0; k < lists.size(); k++) {
        struct nabla_tensor * dst = in.*(LISTS[k].field);
        if (dst == nullptr || dst->buffer == nullptr) {
            continue;
        }
        // The copy below takes its length from the plan, so a tensor of another size would be
        // overrun or partly stale.
        NABLA_ASSERT(dst->ne[0] == (int64_t) lists[k].size);
        nabla_backend_tensor_set(dst, lists[k].data, 0, lists[k].size * lists[k].elem);
    }
    dsv4_fill_comp_mask(in.kq_mask, plan, n_tokens, n_stream);
    if (debug || dsv4_compress_debug()) {
        TARN_LOG_INFO("%s: %s n_tokens=%u, n_stream=%d, state_persist_dst=%s, state_write_pos=%s\n",
                      "dsv4_set_comp_inputs", kind, n_tokens, (int) n_stream,
                      dsv4_list_str(plan.state_persist_dst_idxs).c_str(), dsv4_list_str(plan.state_write_pos).c_str());
    }
}

// Writes the inputs for the context's current micro-batch. It has to run after the context's
// apply(), which sets the raw n_kv that the mask shape depends on, and before next() moves to
// another plan.
void llm_graph_input_dsv4::set_input(const tarn_ubatch * ubatch) {
    const dsv4_comp_plan & p_csa = mctx->get_csa_plan(*ubatch);
    const dsv4_comp_plan & p_hca = mctx->get_hca_plan(*ubatch);
    const dsv4_comp_plan & p_lid = mctx->get_lid_plan(*ubatch);
    const uint32_t S = (uint32_t) p_csa.n_stream;
    inp_raw.mctx = mctx->get_raw();
    if (inp_raw.k_idxs != nullptr && inp_raw.k_idxs->buffer != nullptr) {
        // The raw context supplies its own expanded micro-batch for the indices, whereas the mask
        // below is filled from the original one, since attention runs once per shared token.
        inp_raw.mctx->set_input_k_idxs(inp_raw.k_idxs);
    }
    if (inp_raw.self_attn_mask.raw != nullptr && inp_raw.self_attn_mask.raw->buffer != nullptr) {
        inp_raw.mctx->get_kv_swa()->set_input_kq_mask(inp_raw.self_attn_mask, ubatch, cparams.causal_attn);
    }
    dsv4_set_comp_inputs(csa, p_csa, "csa", debug > 0, ubatch->n_tokens, S);
    dsv4_set_comp_inputs(hca, p_hca, "hca", debug > 0, ubatch->n_tokens, S);
    dsv4_set_comp_inputs(lid, p_lid, "lid", debug > 0, ubatch->n_tokens, S);
}

bool llm_graph_input_dsv4::can_reuse(const llm_graph_params & params) {
    // The new context is stored before the checks because set_input() will take its plans and raw
    // slots from it when the graph is reused.
    mctx = static_cast<const tarn_kv_cache_dsv4_context *>(params.mctx);
    inp_raw.mctx = mctx->get_raw();
    const tarn_ubatch & u = params.ubatch;
    const dsv4_comp_plan & p_csa = mctx->get_csa_plan(u);
    const dsv4_comp_plan & p_hca = mctx->get_hca_plan(u);
    const dsv4_comp_plan & p_lid = mctx->get_lid_plan(u);
    const uint32_t S = (uint32_t) p_csa.n_stream;
    bool ok = true;
    if (inp_raw.k_idxs != nullptr && inp_raw.k_idxs->buffer != nullptr) {
        // Compared with the expanded count, not u.n_tokens: 3 tokens shared by two sequences need
        // 6 indices.
        ok = inp_raw.mctx->get_n_tokens() == inp_raw.k_idxs->ne[0];
    }
    const struct nabla_tensor * m = inp_raw.self_attn_mask.raw;
    if (m != nullptr && m->buffer != nullptr) {
        NABLA_ASSERT(S > 0);
        // The raw mask has one column per visible cell and one row per token of a stream, so a
        // change in n_kv alone is enough to force a new graph.
        ok = ok && m->ne[2] == 1 && m->ne[1] == (int64_t) (u.n_tokens / S) && m->ne[3] == (int64_t) S &&
             m->ne[0] == (int64_t) inp_raw.mctx->get_n_kv();
    }
    const bool r_csa = dsv4_can_reuse_comp_inputs(csa, p_csa, u.n_tokens, S);
    const bool r_hca = dsv4_can_reuse_comp_inputs(hca, p_hca, u.n_tokens, S);
    const bool r_lid = dsv4_can_reuse_comp_inputs(lid, p_lid, u.n_tokens, S);
    return ok && r_csa && r_hca && r_lid;
}
