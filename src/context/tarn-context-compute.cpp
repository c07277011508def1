// The context's scheduler: node budget, worst-case reservation with the fused-operation probes,
// graph reservation and compute, the scheduler callbacks and the memory breakdown.
#include "tarn-context.h"

#include "nabla-backend-reg.h"
#include "nabla.h"
#include "base/tarn-impl.h"
#include "loader/tarn-model.h"
#include "sampling/tarn-sampler.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>

namespace {

bool sched_copy_cb(nabla_backend_t backend, struct nabla_tensor * input, struct nabla_tensor * input_copy,
                   struct nabla_cgraph * split_graph, void * user_data);

void sched_alloc_cb(nabla_backend_sched_t sched, struct nabla_cgraph * graph, bool reallocated, bool graph_changed,
                    void * user_data) {
    auto * ctx = (tarn_context *) user_data;
    if (reallocated) {
        return;
    }
    if (graph_changed) {
        ctx->n_realloc_diff++;
    } else {
        ctx->n_realloc_same++;
    }
    TARN_LOG_INFO("%s: graph reallocation: nodes = %d (changed = %d), splits = %d, n_same = %d, n_diff = %d\n",
                  "sched_graph_realloc", nabla_graph_n_nodes(graph), (int) graph_changed,
                  nabla_backend_sched_get_n_splits(sched), ctx->n_realloc_same, ctx->n_realloc_diff);
}

// The MUL_MAT_ID node of the split that reads the weight (or its copy) as its experts.
struct nabla_tensor * find_expert_consumer(struct nabla_cgraph * g, const struct nabla_tensor * w,
                                           const struct nabla_tensor * w_copy) {
    // Both pointers are tried because the node may name either the weight itself or the
    // scheduler's copy of it. The first match wins, and its src[2] later gives sched_copy_cb the
    // routed expert ids.
    for (int i = 0; i < nabla_graph_n_nodes(g); i++) {
        struct nabla_tensor * node = nabla_graph_node(g, i);
        if (node->op == NABLA_OP_MUL_MAT_ID && (node->src[0] == w || node->src[0] == w_copy)) {
            return node;
        }
    }
    return nullptr;
}

// Offers the copy to the expert cache first (slot maps); otherwise uploads only the experts the
// micro-batch routes to, taking those the cache holds from its slots; the rest of the copy is never
// read.
bool sched_copy_cb(nabla_backend_t backend, struct nabla_tensor * input, struct nabla_tensor * input_copy,
                   struct nabla_cgraph * split_graph, void * user_data) {
    auto * ctx = (tarn_context *) user_data;
    if (ctx->moe_cache != nullptr && ctx->moe_cache->handle_input_copy(backend, input, input_copy, split_graph)) {
        return true;
    }
    struct nabla_tensor * node = find_expert_consumer(split_graph, input, input_copy);
    // No expert node reads this input, so false reports that nothing was copied here.
    if (node == nullptr) {
        return false;
    }
    struct nabla_tensor * ids = node->src[2];
    // With no routed ids there is no expert to read, so the copy counts as handled although
    // nothing was uploaded.
    if (ids == nullptr || nabla_nelements(ids) == 0) {
        return true;
    }
    const int64_t n_expert = input->ne[2];
    // Weights routed by the same ids tensor share one read of it: the flags are rebuilt when the
    // tensor or the expert count changes. The key is a pointer, which can stay the same between
    // evaluations while the values change, so graph_compute clears this cache before it starts the
    // scheduler.
    if (ids != ctx->upload_ids_tensor || n_expert != ctx->upload_n_expert) {
        // The ids may come from nodes still running on another backend, so that backend has to
        // finish before the host reads them.
        nabla_backend_t ids_backend = nabla_backend_sched_get_tensor_backend(ctx->sched.get(), ids);
        if (ids_backend != nullptr) {
            nabla_backend_synchronize(ids_backend);
        }
        ctx->upload_ids.resize((size_t) nabla_nelements(ids));
        NABLA_ASSERT(ids->type == NABLA_TYPE_I32 && nabla_is_contiguous(ids));
        nabla_backend_tensor_get(ids, ctx->upload_ids.data(), 0, nabla_nbytes(ids));
        ctx->upload_ids_tensor = ids;
        ctx->upload_n_expert = n_expert;
        ctx->upload_used.assign((size_t) n_expert, false);
        for (int32_t id : ctx->upload_ids) {
            // The id indexes upload_used directly, so a value outside 0..n_expert-1 stops here
            // instead of writing past the flags. Repeated ids set the same flag again.
            NABLA_ASSERT(id >= 0 && id < n_expert);
            ctx->upload_used[id] = true;
        }
    }
    // Neighbouring used experts are merged into one run, both ends included, to make fewer and
    // longer copies. With 8 experts and ids {1, 2, 5, 2} the flags 1, 2 and 5 are set, and the
    // loop copies the runs 1..2 and 5..5.
    for (int64_t first = 0; first < n_expert;) {
        if (!ctx->upload_used[first]) {
            first++;
            continue;
        }
        int64_t last = first;
        while (last + 1 < n_expert && ctx->upload_used[last + 1]) {
            last++;
        }
        tarn_moe_copy_expert_run(ctx->moe_cache, backend, input, input_copy, (int32_t) first, (int32_t) last);
        first = last + 1;
    }
    return true;
}

// Distinct graph inputs among the nodes and their sources.
int32_t graph_n_input_tensors(struct nabla_cgraph * gf) {
    const char * tag = "tarn_graph_n_input_tensors";
    // The set holds addresses, so a tensor read by several nodes is logged per use but counted
    // once: one input read by 32 nodes gives 32 log lines and adds 1 to the result.
    std::set<const struct nabla_tensor *> seen;
    for (int i = 0; i < nabla_graph_n_nodes(gf); i++) {
        struct nabla_tensor * node = nabla_graph_node(gf, i);
        for (int k = 0; k < NABLA_MAX_SRC; k++) {
            struct nabla_tensor * t = node->src[k];
            if (t == nullptr || (t->flags & NABLA_TENSOR_FLAG_INPUT) == 0) {
                continue;
            }
            // An input gets its data from outside the graph, so it must be a leaf with no
            // operation of its own.
            NABLA_ASSERT(t->op == NABLA_OP_NONE);
            seen.insert(t);
            TARN_LOG_DEBUG(
                "%s: input tensor '%32s' [%s, ne = { %5lld, %5lld, %5lld, %5lld }] is used by node '%s' (%s)\n", tag,
                t->name, nabla_type_name(t->type), (long long) t->ne[0], (long long) t->ne[1], (long long) t->ne[2],
                (long long) t->ne[3], node->name, nabla_op_name(node->op));
        }
    }
    return (int32_t) seen.size();
}

const char * dev_name_or_none(nabla_backend_dev_t dev) { return dev != nullptr ? nabla_backend_dev_name(dev) : "none"; }

}   // namespace

// Fills the micro-batch that a reservation graph is built from. Tokens are laid out sequence by
// sequence: with 4 tokens per sequence, token 1 of sequence 2 sits at 2 * 4 + 1 = 9. Output flags
// are set to one but never cleared here, so they have to be zero on entry.
void tarn_fill_reserve_ubatch(tarn_ubatch & ubatch, uint32_t n_outputs,
                              const std::map<tarn_seq_id, tarn_sampler *> & samplers, uint32_t n_outputs_max_per_seq) {
    tarn_ubatch::data_t & d = *ubatch.data;
    const uint32_t n_seqs = ubatch.n_seqs;
    const uint32_t n_seq_tokens = ubatch.n_seq_tokens;
    for (uint32_t s = 0; s < n_seqs; s++) {
        for (uint32_t j = 0; j < n_seq_tokens; j++) {
            const uint32_t i = s * n_seq_tokens + j;
            d.n_seq_id[i] = 1;
            // The id list of a token is a pointer into seq_id_unq, so that storage must not move
            // while the micro-batch is in use.
            d.seq_id[i] = &d.seq_id_unq[s];
        }
    }
    // Sequences with a backend sampler come first and get at most n_outputs_max_per_seq rows, the
    // same limit decode enforces on real batches. Samplers for sequences outside this micro-batch
    // are passed over, since their rows would lie beyond its end.
    uint32_t set = 0;
    for (const auto & kv : samplers) {
        if (kv.first < 0 || (uint32_t) kv.first >= n_seqs) {
            continue;
        }
        const uint32_t n = std::min(n_outputs_max_per_seq, n_seq_tokens);
        for (uint32_t j = 0; j < n && set < n_outputs; j++) {
            d.output[kv.first * n_seq_tokens + j] = 1;
            set++;
        }
    }
    // The remaining outputs go to sequences without a sampler, one token position at a time across
    // them. With 2 sequences of 4 tokens, n_outputs = 4, a sampler on sequence 0 and a limit of 1,
    // the first pass sets row 0 and this one rows 4, 5 and 6. If all sequences have samplers,
    // fewer than n_outputs rows may be set.
    for (uint32_t j = 0; j < n_seq_tokens && set < n_outputs; j++) {
        for (uint32_t k = 0; k < n_seqs && set < n_outputs; k++) {
            if (samplers.count((tarn_seq_id) k) != 0) {
                continue;
            }
            d.output[k * n_seq_tokens + j] = 1;
            set++;
        }
    }
}

// Forgets the routed ids remembered by sched_copy_cb. A reused graph has the same ids tensor
// address but new values, so stale flags would upload the wrong experts.
void tarn_context::upload_cache_clear() {
    upload_ids_tensor = nullptr;
    upload_ids.clear();
    upload_used.clear();
    upload_n_expert = 0;
}

// Node budget for both the graph results and the scheduler. It grows with the number of model
// tensors from a floor of 1024: 5 nodes per tensor and 300 tensors give 1500, while 100 tensors
// give 1024. The expert cache and the samplers are added on top.
uint32_t tarn_context::graph_max_nodes() const {
    uint64_t n = std::max<uint64_t>(1024, (uint64_t) model->graph_nodes_per_tensor() * model->tensors_by_name.size());
    if (cparams.moe_cache_size > 0) {
        n += 32 * (uint64_t) model->hparams.n_layer_all;
    }
    // A sampler chain is counted once per possible output of its sequence, so a limit of 2 and a
    // chain of 30 nodes add 60. A negative node count adds nothing.
    for (const auto & kv : samplers) {
        n += (uint64_t) cparams.n_outputs_max_per_seq *
             (uint64_t) std::max(0, tarn_sampler_chain_graph_nodes(kv.second));
    }
    return (uint32_t) n;
}

// Keeps the present scheduler when both flags match and its node budget is large enough, so a
// request for 4096 nodes is served by one made for 8192. Otherwise the new scheduler is created
// before the old one is dropped, and a failed creation leaves the old one in place.
void tarn_context::sched_new(const tarn_sched_params & p) {
    if (sched && sched_params.pipeline_parallel == p.pipeline_parallel && sched_params.op_offload == p.op_offload &&
        sched_params.max_nodes >= p.max_nodes) {
        TARN_LOG_DEBUG("%s: reusing scheduler: max_nodes = %zu (current max_nodes = %zu)\n", "sched_new",
                       (size_t) p.max_nodes, (size_t) sched_params.max_nodes);
        return;
    }
    nabla_backend_sched_t fresh =
        nabla_backend_sched_new(backend_ptrs.data(), backend_buft.data(), (int) backend_ptrs.size(),
                                (size_t) p.max_nodes, p.pipeline_parallel, p.op_offload);
    if (fresh == nullptr) {
        throw std::runtime_error("failed to create the backend scheduler");
    }
    sched.reset(fresh);
    // Callbacks belong to one scheduler object, so they are registered again for each new one.
    // They receive this context as user_data, so the context must keep its address while the
    // scheduler lives.
    nabla_backend_sched_set_copy_callback(fresh, sched_copy_cb, this);
    nabla_backend_sched_set_alloc_callback(fresh, sched_alloc_cb, this);
    sched_params = p;
}

// Sizes the scheduler for the largest graphs before real work starts. It returns at once unless
// sched_need_reserve is set, so decode and encode can call it for each batch. The order matters:
// results and scheduler are resized first, then trial graphs settle the automatic fused
// operations, and after that the prompt and generation graphs are reserved, since their shape
// depends on those settings. Failures are thrown.
void tarn_context::sched_reserve() {
    const char * tag = "sched_reserve";
    if (!sched_need_reserve) {
        return;
    }
    sched_need_reserve = false;
    TARN_LOG_INFO("%s: reserving ...\n", tag);
    // Queued work still uses the graphs and buffers that are about to be reset, so it has to
    // finish first.
    synchronize();
    const int64_t t_start = nabla_time_us();

    const uint32_t n_seqs = cparams.n_seq_max;
    const uint32_t n_tokens = std::min(cparams.n_ctx, cparams.n_ubatch);

    const uint32_t max_nodes = graph_max_nodes();
    TARN_LOG_DEBUG("%s: max_nodes = %zu\n", tag, (size_t) max_nodes);
    // Clearing gf_res_last stops process_ubatch from reusing a graph that is reset here. The three
    // results get the same node budget as the scheduler, because graphs built in them are handed
    // to it.
    gf_res_last = nullptr;
    for (llm_graph_result * r : {gf_res_prev[0].get(), gf_res_prev[1].get(), gf_res_reserve.get()}) {
        r->set_max_nodes(max_nodes);
        r->reset();
    }

    sched_new({max_nodes, cparams.pipeline_parallel, cparams.op_offload});

    if (!tarn_model_builds_graphs(*model)) {
        // stand-in classes that only load: the scheduler exists, no graph to size it with
        TARN_LOG_DEBUG("%s: the model builds no graphs, nothing reserved\n", tag);
        return;
    }

    // mctx stays null for a context with no memory, and the graphs below are then built without
    // one.
    tarn_memory_context_ptr mctx;
    if (memory) {
        TARN_LOG_DEBUG("%s: reserving full memory module\n", tag);
        mctx = memory->init_full();
        if (!mctx) {
            throw std::runtime_error("failed to initialize memory module");
        }
    }

    TARN_LOG_DEBUG("%s: worst-case: n_tokens = %d, n_seqs = %d, n_outputs = %d\n", tag, (int) n_tokens, (int) n_seqs,
                   (int) n_seqs);

    // fused operations: keep each only where every recorded node runs on its layer's device
    auto probe = [&](int32_t kind, bool & flag) {
        if (!flag) {
            return;
        }
        const char * name = tarn_fused_kind_name(kind);
        if (graph_reserve(n_seqs, n_seqs, n_seqs, mctx.get(), true) == nullptr) {
            throw std::runtime_error(std::string("failed to reserve graph for ") + name + " check");
        }
        for (const llm_graph_node_record & rec : gf_res_reserve->node_records) {
            if (rec.kind != kind) {
                continue;
            }
            NABLA_ASSERT(rec.il >= 0);
            nabla_backend_dev_t dev_layer = tarn_model_dev_layer(model, rec.il);
            nabla_backend_t b = nabla_backend_sched_get_tensor_backend(sched.get(), rec.node);
            nabla_backend_dev_t dev_node = b != nullptr ? nabla_backend_get_device(b) : nullptr;
            if (dev_node != dev_layer) {
                TARN_LOG_WARN("%s: layer %d is assigned to device %s but %s is assigned to device %s (usually due to "
                              "missing support)\n",
                              "resolve_fused_ops", rec.il, dev_name_or_none(dev_layer), name,
                              dev_name_or_none(dev_node));
                TARN_LOG_WARN("%s: %s not supported, set to disabled\n", "resolve_fused_ops", name);
                flag = false;
                return;
            }
        }
        TARN_LOG_INFO("%s: %s enabled\n", "resolve_fused_ops", name);
        flag = true;
    };
    // Flash attention is settled before kv_rows, which starts from its result: if the first probe
    // turned flash_attn off, the second returns at once. Clearing the auto flag makes the choice
    // final for later reservations.
    if (cparams.auto_fa) {
        probe(TARN_FUSED_FLASH_ATTN, cparams.flash_attn);
        cparams.auto_fa = false;
    }
    if (cparams.auto_kv_rows) {
        cparams.kv_rows = cparams.flash_attn;
        probe(TARN_FUSED_FLASH_ATTN_KV_ROWS, cparams.kv_rows);
        cparams.auto_kv_rows = false;
    }
    if (cparams.auto_fused_hc) {
        TARN_LOG_INFO("%s: resolving fused DeepSeek V4 HC support:\n", "resolve_fused_ops");
        // The flags are probed one after another, so each trial graph already reflects the outcome
        // of the probes before it.
        probe(TARN_FUSED_DSV4_HC_PRE, cparams.fused_hc_pre);
        probe(TARN_FUSED_DSV4_HC_COMB, cparams.fused_hc_comb);
        probe(TARN_FUSED_DSV4_HC_POST, cparams.fused_hc_post);
        cparams.auto_fused_hc = false;
    }
    if (cparams.auto_fused_topk_mask) {
        TARN_LOG_INFO("%s: resolving fused top-k mask support:\n", "resolve_fused_ops");
        probe(TARN_FUSED_TOPK_MASK, cparams.fused_topk_mask);
        cparams.auto_fused_topk_mask = false;
    }

    // A model loaded without allocation is measured instead: the graph is passed through without
    // reserving buffers, and the expected sizes go into backend_buf_exp_size.
    const bool measure_only = tarn_model_is_no_alloc(model);
    size_t * sizes = measure_only ? backend_buf_exp_size.data() : nullptr;

    // prompt processing
    const uint32_t n_outputs_pp = std::min(n_tokens, cparams.n_outputs_max);
    struct nabla_cgraph * gf = graph_reserve(n_tokens, n_seqs, n_outputs_pp, mctx.get(), measure_only, sizes);
    if (gf == nullptr) {
        if (!cparams.pipeline_parallel) {
            throw std::runtime_error("failed to allocate compute pp buffers");
        }
        TARN_LOG_WARN("%s: compute buffer allocation failed, retrying without pipeline parallelism\n", tag);
        // Dropping pipeline parallelism is the one fallback. cparams is changed too, so that later
        // graphs and schedulers agree with it, and the differing flag makes sched_new create a
        // fresh scheduler although the node budget is unchanged.
        cparams.pipeline_parallel = false;
        sched_new({max_nodes, false, cparams.op_offload});
        gf = graph_reserve(n_tokens, n_seqs, n_outputs_pp, mctx.get(), false, nullptr);
        if (gf == nullptr) {
            throw std::runtime_error("failed to allocate compute pp buffers");
        }
    }
    // The counts are taken now because the next graph_reserve resets the same result and scheduler
    // and overwrites n_graph_inputs.
    const int n_nodes_pp = nabla_graph_n_nodes(gf);
    const int n_splits_pp = nabla_backend_sched_get_n_splits(sched.get());
    const int n_inputs_pp = (int) gf_res_reserve->inputs.size();
    const int n_tensors_pp = n_graph_inputs;
    graph_has_logits = gf_res_reserve->t_logits != nullptr;

    // token generation
    gf = graph_reserve(n_seqs, n_seqs, n_seqs, mctx.get(), measure_only);
    // Generation is modelled as one token per sequence, each with an output, so 4 sequences give a
    // graph of 4 tokens. No sizes were passed, so in measuring mode the recorded sizes remain
    // those of the prompt graph.
    if (gf == nullptr) {
        throw std::runtime_error("failed to allocate compute tg buffers");
    }
    const int n_nodes_tg = nabla_graph_n_nodes(gf);
    const int n_splits_tg = nabla_backend_sched_get_n_splits(sched.get());
    const int n_inputs_tg = (int) gf_res_reserve->inputs.size();
    const int n_tensors_tg = n_graph_inputs;

    // the prompt graph again, so the scheduler ends up holding the larger one
    {
        // For these two architectures the last pass puts the whole token count into one sequence:
        // 512 tokens form one run of 512 instead of, say, 4 runs of 128.
        const bool one_seq = model->arch == LLM_ARCH_KIMI_LINEAR || model->arch == LLM_ARCH_MINIMAX_01;
        gf = graph_reserve(n_tokens, one_seq ? 1 : n_seqs, n_outputs_pp, mctx.get(), measure_only);
        if (gf == nullptr) {
            throw std::runtime_error("failed to allocate compute pp buffers");
        }
    }

    for (size_t i = 0; i < backend_ptrs.size(); i++) {
        nabla_backend_t backend = backend_ptrs[i];
        // Real sizes are read after the last reservation, when the scheduler holds its final
        // buffers. In measuring mode the expected sizes are already in place and are kept.
        if (!measure_only) {
            backend_buf_exp_size[i] = nabla_backend_sched_get_buffer_size(sched.get(), backend);
        }
        const size_t size = backend_buf_exp_size[i];
        if (size > 1) {
            TARN_LOG_INFO("%s: %10s compute buffer size = %8.2f MiB\n", tag,
                          nabla_backend_buft_name(nabla_backend_sched_get_buffer_type(sched.get(), backend)),
                          size / 1024.0 / 1024.0);
        }
    }

    if (n_nodes_pp == n_nodes_tg && n_splits_pp == n_splits_tg && n_inputs_pp == n_inputs_tg &&
        n_tensors_pp == n_tensors_tg) {
        TARN_LOG_INFO("%s: graph%s: nodes = %s, splits = %s, input objects = %s, input tensors = %s\n", tag, "",
                      std::to_string(n_nodes_pp).c_str(), std::to_string(n_splits_pp).c_str(),
                      std::to_string(n_inputs_pp).c_str(), std::to_string(n_tensors_pp).c_str());
    } else {
        const std::string suffix = tarn_format(" (pp bs=%d, tg bs=%d)", (int) n_tokens, (int) n_seqs);
        TARN_LOG_INFO("%s: graph%s: nodes = %s, splits = %s, input objects = %s, input tensors = %s\n", tag,
                      suffix.c_str(), tarn_format("%d / %d", n_nodes_pp, n_nodes_tg).c_str(),
                      tarn_format("%d / %d", n_splits_pp, n_splits_tg).c_str(),
                      tarn_format("%d / %d", n_inputs_pp, n_inputs_tg).c_str(),
                      tarn_format("%d / %d", n_tensors_pp, n_tensors_tg).c_str());
    }

    TARN_LOG_INFO("%s: reserve took %.2f ms, sched copies = %d\n", tag, (nabla_time_us() - t_start) / 1000.0,
                  nabla_backend_sched_get_n_copies(sched.get()));
}

// An unsupported type throws instead of getting a default graph. When this happens inside
// sched_reserve, decode catches it and returns -2.
int32_t tarn_context_graph_type(int32_t ctx_type) {
    switch (ctx_type) {
        case TARN_CONTEXT_TYPE_DEFAULT: return LLM_GRAPH_TYPE_DEFAULT;
        case TARN_CONTEXT_TYPE_MTP: return LLM_GRAPH_TYPE_MTP;
        default: throw std::runtime_error("Unsupported ctx type");
    }
}

// Builds a graph for the given counts and lets the scheduler process it. With split_only no
// buffers are reserved: sizes, when given, receives the expected buffer sizes, otherwise the graph
// is just split over the backends. Resetting the scheduler invalidates the graphs of earlier
// batches, so both are reset and the next batch builds anew. The returned graph belongs to
// gf_res_reserve and lasts until the next call; null means that the build or the reservation
// failed.
struct nabla_cgraph * tarn_context::graph_reserve(uint32_t n_tokens, uint32_t n_seqs, uint32_t n_outputs_req,
                                                  const tarn_memory_context_i * mctx, bool split_only, size_t * sizes) {
    const char * tag = "graph_reserve";
    TARN_LOG_DEBUG("%s: reserving a graph for ubatch with n_tokens = %4u, n_seqs = %2u, n_outputs = %4u\n", tag,
                   n_tokens, n_seqs, n_outputs_req);
    NABLA_ASSERT(n_outputs_req >= 1);

    if (n_tokens % n_seqs != 0) {
        // The micro-batch holds the same number of tokens for each sequence, so the count is
        // rounded up: 512 tokens for 3 sequences become (512 + 2) / 3 * 3 = 513.
        n_tokens = (n_tokens + n_seqs - 1) / n_seqs * n_seqs;
        TARN_LOG_DEBUG("%s: making n_tokens a multiple of n_seqs - n_tokens = %u, n_seqs = %u, n_outputs = %u\n", tag,
                       n_tokens, n_seqs, n_outputs_req);
    }

    nabla_backend_sched_reset(sched.get());
    gf_res_prev[0]->reset();
    gf_res_prev[1]->reset();
    gf_res_last = nullptr;

    const int32_t save_n_outputs = n_outputs;
    // graph_params reads n_outputs from the context, so the requested count is put there for the
    // build. The guard's destructor puts the old value back on any exit from here on, an exception
    // included.
    n_outputs = (int32_t) n_outputs_req;
    struct restore_outputs {
        int32_t & dst;
        int32_t v;
        ~restore_outputs() { dst = v; }
    } restore{n_outputs, save_n_outputs};

    tarn_batch_allocr balloc_reserve(model->hparams.n_pos_per_embd(), false);
    tarn_ubatch ubatch = balloc_reserve.ubatch_for_reserve(n_tokens / n_seqs, n_seqs);
    tarn_fill_reserve_ubatch(ubatch, n_outputs_req, samplers, cparams.n_outputs_max_per_seq);

    llm_graph_result * res = gf_res_reserve.get();
    llm_graph_params gparams = graph_params(res, ubatch, mctx, tarn_context_graph_type(cparams.ctx_type));
    // a reservation sizes the whole-batch graph and must not touch the diffusion stores
    gparams.diffusion = nullptr;
    res->reset();
    struct nabla_cgraph * gf = tarn_model_build_graph(*model, gparams);
    if (gf == nullptr) {
        TARN_LOG_ERROR("%s: failed to build the reservation graph\n", tag);
        return nullptr;
    }

    n_graph_inputs = graph_n_input_tensors(gf);

    if (split_only) {
        if (sizes != nullptr) {
            nabla_backend_sched_reserve_size(sched.get(), gf, sizes);
        } else {
            nabla_backend_sched_split_graph(sched.get(), gf);
        }
    } else if (!nabla_backend_sched_reserve(sched.get(), gf)) {
        NABLA_ASSERT(!sizes);
        TARN_LOG_ERROR("%s: failed to allocate compute buffers\n", tag);
        return nullptr;
    }
    return gf;
}

// Gathers what a graph build needs from the context at this moment. process_ubatch also hands the
// result to can_reuse, so a setting that changes the graph has to be carried here, or an old graph
// could pass for a matching one.
llm_graph_params tarn_context::graph_params(llm_graph_result * res, const tarn_ubatch & ubatch,
                                            const tarn_memory_context_i * mctx, int32_t gtype) const {
    llm_graph_params p;
    p.model = model;
    p.cparams = cparams;
    p.ubatch = ubatch;
    p.gtype = gtype;
    p.sched = sched.get();
    p.backend_cpu = backend_cpu;
    p.cvec = &cvec;
    p.loras = &loras;
    p.mctx = mctx;
    p.cross = &cross;
    p.moe_cache = moe_cache;
    p.diffusion = diffusion.get();
    p.layer_inp_dev = layer_inp_dev;
    p.h_nextn_dev = cparams.embeddings_nextn_dev ? h_nextn_dev : nullptr;
    // A tensor owned by another context can be read in place if one of this context's backends
    // supports its buffer type. A null or unallocated tensor is rejected, and the matching field
    // is then not assigned.
    auto usable = [this](struct nabla_tensor * t) {
        if (t == nullptr || t->buffer == nullptr) {
            return false;
        }
        nabla_backend_buffer_type_t buft = nabla_backend_buffer_get_type(t->buffer);
        for (nabla_backend_t b : backend_ptrs) {
            if (nabla_backend_supports_buft(b, buft)) {
                return true;
            }
        }
        return false;
    };
    if (model->arch == LLM_ARCH_DFLASH && cparams.ctx_other != nullptr && usable(cparams.ctx_other->layer_inp_dev)) {
        p.layer_inp_dev_other = cparams.ctx_other->layer_inp_dev;
    }
    if (cparams.ctx_type == TARN_CONTEXT_TYPE_MTP && cparams.ctx_state_src != nullptr) {
        struct nabla_tensor * src = cparams.ctx_state_src->h_nextn_dev;
        // The row width must equal this model's n_embd, because the graph takes the source
        // context's rows as its own hidden states.
        if (src != nullptr && src->ne[0] == (int64_t) model->hparams.n_embd && usable(src)) {
            p.h_nextn_dev_src = src;
        }
    }
    p.samplers = samplers;
    p.n_outputs = (uint32_t) n_outputs;
    // The callback keeps a pointer to this context, so the parameters must not be used after the
    // context is gone.
    p.cb = [this](const tarn_ubatch & ub, struct nabla_tensor * cur, const char * name, int il) {
        graph_get_cb(ub, cur, name, il);
    };
    p.res = res;
    return p;
}

namespace {

// "<name>-<il>" into the tensor's name, cut to its size like a formatted name: called for most
// nodes of every graph, where a printf-style format is a sizeable part of building it.
void set_layer_name(struct nabla_tensor * t, const char * name, int il) {
    char buf[sizeof(t->name)];
    const size_t cap = sizeof(buf) - 1;
    size_t n = 0;
    while (n < cap && name[n] != '\0') {
        buf[n] = name[n];
        n++;
    }
    char digits[12];
    int nd = 0;
    unsigned v = (unsigned) il;
    do {
        digits[nd++] = (char) ('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (n < cap) {
        buf[n++] = '-';
    }
    while (nd > 0 && n < cap) {
        buf[n++] = digits[--nd];
    }
    buf[n] = '\0';
    memcpy(t->name, buf, n + 1);
}

}   // namespace

void tarn_context::graph_get_cb(const tarn_ubatch & ubatch, struct nabla_tensor * cur, const char * name,
                                int il) const {
    if (il >= 0) {
        set_layer_name(cur, name, il);
    } else {
        nabla_set_name(cur, name);
    }
    // Fixed placement applies to micro-batches under 32 tokens or to a fully offloaded model: with
    // 32 layers, 33 GPU layers meet the second condition at any batch size.
    const bool small = ubatch.n_tokens < 32 || tarn_model_n_gpu_layers(model) > (int32_t) model->hparams.n_layer();
    if (!small || il == -1) {
        return;
    }
    if (strcmp(name, "norm") == 0 || strcmp(name, "l_last") == 0) {
        nabla_backend_dev_t dev_layer = tarn_model_dev_layer(model, il);
        for (nabla_backend_t b : backend_ptrs) {
            // Pins the node to its layer's own device, so the scheduler does not place it
            // elsewhere. If no backend of that device supports the operation, the choice stays
            // with the scheduler.
            if (nabla_backend_get_device(b) == dev_layer && nabla_backend_supports_op(b, cur)) {
                nabla_backend_sched_set_tensor_backend(sched.get(), cur, b);
            }
        }
    }
}

// Starts the graph and returns without waiting, so results are complete only after synchronize.
// Batched work uses the batch thread count and pool, a single token the other pair.
enum nabla_status tarn_context::graph_compute(struct nabla_cgraph * gf, bool batched) {
    const int32_t n_threads = batched ? cparams.n_threads_batch : cparams.n_threads;
    nabla_threadpool_t tp = batched ? threadpool_batch : threadpool;

    if (backend_cpu != nullptr) {
        nabla_backend_dev_t dev = nabla_backend_get_device(backend_cpu);
        nabla_backend_reg_t reg = dev != nullptr ? nabla_backend_dev_backend_reg(dev) : nullptr;
        // The setter is looked up by name through the backend's registry, so this code needs no
        // direct link to it. If it is not found, the step is skipped.
        auto set_tp = reg != nullptr ? (nabla_backend_cpu_set_threadpool_t) nabla_backend_reg_get_proc_address(
                                           reg, "nabla_backend_cpu_set_threadpool")
                                     : nullptr;
        if (set_tp != nullptr) {
            set_tp(backend_cpu, tp);
        }
    }
    for (const auto & fn : set_n_threads_fns) {
        fn.second(fn.first, n_threads);
    }
    upload_cache_clear();

    const enum nabla_status status = nabla_backend_sched_graph_compute_async(sched.get(), gf);
    if (status != NABLA_STATUS_SUCCESS) {
        TARN_LOG_ERROR("%s: nabla_backend_sched_graph_compute_async failed with error %d\n", "graph_compute",
                       (int) status);
    }
    return status;
}

// Waits for queued graphs, then books their time by the number of tokens queued since the last
// wait. Exactly 1 token counts as a generation step, more as prompt work, so two single-token
// batches queued with no wait between them are booked as 2 prompt tokens. With nothing queued no
// counter changes, so a repeated call adds nothing.
void tarn_context::synchronize() {
    if (!sched) {
        return;
    }
    nabla_backend_sched_synchronize(sched.get());
    if (n_queued_tokens == 1) {
        if (!cparams.no_perf) {
            t_eval_us += nabla_time_us() - t_compute_start_us;
        }
        n_eval++;
    } else if (n_queued_tokens > 1) {
        if (!cparams.no_perf) {
            t_p_eval_us += nabla_time_us() - t_compute_start_us;
        }
        n_p_eval += (int32_t) n_queued_tokens;
    }
    if (n_queued_tokens > 0 && !has_evaluated_once) {
        // The first finished evaluation closes the load time, which runs from t_start_us and so
        // includes that evaluation.
        t_load_us = nabla_time_us() - t_start_us;
        has_evaluated_once = true;
    }
    n_queued_tokens = 0;
    t_compute_start_us = 0;
}

// Adds up model, context and compute bytes per buffer type. Values are added rather than assigned
// because sources and backends can share a type: two backends with 100 and 50 compute bytes in one
// type give 150.
std::map<nabla_backend_buffer_type_t, tarn_memory_breakdown_data> tarn_memory_breakdown(
    const struct tarn_context * ctx) {
    std::map<nabla_backend_buffer_type_t, tarn_memory_breakdown_data> out;
    for (const auto & kv : ctx->model->memory_breakdown()) {
        out[kv.first].model += kv.second;
    }
    if (ctx->memory) {
        for (const auto & kv : ctx->memory->memory_breakdown()) {
            out[kv.first].context += kv.second;
        }
    }
    if (ctx->moe_cache != nullptr) {
        for (const auto & kv : ctx->moe_cache->memory_breakdown()) {
            out[kv.first].context += kv.second;
        }
    }
    if (ctx->sched) {
        // Without allocation there are no real compute buffers to ask about, so the sizes measured
        // by sched_reserve are reported instead.
        const bool measure_only = tarn_model_is_no_alloc(ctx->model);
        for (size_t i = 0; i < ctx->backend_ptrs.size(); i++) {
            nabla_backend_t b = ctx->backend_ptrs[i];
            nabla_backend_buffer_type_t buft = nabla_backend_sched_get_buffer_type(ctx->sched.get(), b);
            out[buft].compute +=
                measure_only ? ctx->backend_buf_exp_size[i] : nabla_backend_sched_get_buffer_size(ctx->sched.get(), b);
        }
    }
    return out;
}
