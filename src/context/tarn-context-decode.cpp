// Decode and encode: a batch is validated, placed in the memory micro-batch by micro-batch,
// computed on a built or reused graph, and its outputs copied into the output buffer.
#include "tarn-context.h"

#include "nabla.h"
#include "base/tarn-impl.h"
#include "loader/tarn-model.h"
#include "sampling/tarn-sampler.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace {

// Values that decode and encode compare with cparams.pooling_type. With POOLING_NONE embeddings
// are stored per output row in embd; the other modes store one row per sequence in embd_seq, and
// POOLING_RANK differs from the rest in its row width.
enum : int32_t {
    POOLING_NONE = 0,
    POOLING_MEAN = 1,
    POOLING_CLS = 2,
    POOLING_LAST = 3,
    POOLING_RANK = 4,
};

nabla_backend_t backend_on_dev(const tarn_context & ctx, nabla_backend_dev_t dev) {
    for (nabla_backend_t b : ctx.backend_ptrs) {
        if (nabla_backend_get_device(b) == dev) {
            return b;
        }
    }
    return nullptr;
}

nabla_backend_dev_t tensor_dev(const struct nabla_tensor * t) {
    if (t == nullptr || t->buffer == nullptr) {
        return nullptr;
    }
    // device of the buffer type: the first backend device whose default type it is
    nabla_backend_buffer_type_t buft = nabla_backend_buffer_get_type(t->buffer);
    return nabla_backend_buft_get_device(buft);
}

// Reads n bytes of t from offset into dst on the backend that computed it.
void read_async(const tarn_context & ctx, struct nabla_tensor * t, void * dst, size_t offset, size_t size) {
    // Returning early also skips the backend lookup, so an empty read needs no assigned backend.
    // The read is queued, not finished, on return: dst must stay valid and unread until the
    // context is synchronized.
    if (size == 0) {
        return;
    }
    nabla_backend_t b = nabla_backend_sched_get_tensor_backend(ctx.sched.get(), t);
    NABLA_ASSERT(b != nullptr);
    nabla_backend_tensor_get_async(b, t, dst, offset, size);
}

// Pooled embeddings of the micro-batch's sequences (one row each, in seq_id_unq order) into embd_seq.
void copy_embd_seq(tarn_context & ctx, struct nabla_tensor * t, const tarn_ubatch & ubatch, int64_t width) {
    // Row s of the tensor belongs to seq_id_unq[s]: with a width of 1024, the row for s = 2 starts
    // at byte 2 * 1024 * 4 = 8192. The vectors are targets of queued reads, which is why decode
    // and encode synchronize before they clear embd_seq. A sequence that appears in a later
    // micro-batch overwrites its earlier row.
    for (uint32_t s = 0; s < ubatch.n_seqs_unq; s++) {
        const tarn_seq_id seq = ubatch.seq_id_unq[s];
        std::vector<float> & out = ctx.embd_seq[seq];
        out.resize((size_t) width);
        read_async(ctx, t, out.data(), (size_t) s * width * sizeof(float), (size_t) width * sizeof(float));
    }
}

}   // namespace

// Sorts out_ids in place and returns the swaps that did it, in order, so the same swaps can later
// be applied to the output rows. The ids must be distinct and not negative, since they index the
// position map. For {2, 0, 1} the swaps are (0, 1), giving {0, 2, 1}, and then (1, 2), giving {0,
// 1, 2}.
std::vector<std::pair<uint32_t, uint32_t>> tarn_output_swaps(std::vector<int32_t> & out_ids) {
    std::vector<std::pair<uint32_t, uint32_t>> swaps;
    const size_t n = out_ids.size();
    if (n < 2) {
        return swaps;
    }
    // The selection sort's swap list without its quadratic search: the i-th smallest value is
    // where the position map says it is.
    std::vector<int32_t> sorted = out_ids;
    std::sort(sorted.begin(), sorted.end());
    const int32_t max_id = sorted.back();
    // The map covers ids up to the largest one, so its size follows the highest batch index and
    // not the number of outputs. Gaps stay 0 and are not looked up.
    std::vector<uint32_t> pos((size_t) max_id + 1, 0);
    for (size_t i = 0; i < n; i++) {
        pos[out_ids[i]] = (uint32_t) i;
    }
    for (size_t i = 0; i + 1 < n; i++) {
        const int32_t v = sorted[i];
        const uint32_t j = pos[v];
        if (j != i) {
            // The value pushed out of slot i lands in slot j, so its map entry has to follow.
            // Without that update a later step would look for it in its old place and record a
            // wrong swap.
            const int32_t moved = out_ids[i];
            std::swap(out_ids[i], out_ids[j]);
            pos[moved] = j;
            pos[v] = (uint32_t) i;
            swaps.emplace_back((uint32_t) i, j);
        }
    }
    return swaps;
}

// Mode 0 encodes and mode 1 decodes. A null argument or another mode gives -1, the same code that
// both use for a refused batch.
int32_t tarn_process(struct tarn_context * ctx, int32_t mode, const struct tarn_batch_ext * batch) {
    if (ctx == nullptr || batch == nullptr) {
        TARN_LOG_ERROR("%s: context and batch must not be NULL\n", __func__);
        return -1;
    }
    switch (mode) {
        case 0: return ctx->encode(*batch);
        case 1: return ctx->decode(*batch);
        default: TARN_LOG_ERROR("%s: unknown mode %d\n", __func__, mode); return -1;
    }
}

// Runs one micro-batch: apply the memory context, reuse or build the graph, set its inputs and
// start it. On success ret is NABLA_STATUS_SUCCESS and the result's tensors may still be
// computing; on failure null is returned and ret holds the reason. The caller has to set n_outputs
// first, because it selects the result slot and goes into the graph parameters.
llm_graph_result * tarn_context::process_ubatch(const tarn_ubatch & ubatch, int32_t gtype, tarn_memory_context_i * mctx,
                                                enum nabla_status & ret) {
    const char * tag = "process_ubatch";
    if (mctx != nullptr && !mctx->apply()) {
        TARN_LOG_ERROR("%s: failed to apply memory context\n", tag);
        ret = NABLA_STATUS_FAILED;
        return nullptr;
    }

    // Graphs with and without outputs are kept in separate results, so slot 0 serves micro-batches
    // without outputs and slot 1 the others.
    llm_graph_result * res = gf_res_prev[n_outputs != 0 ? 1 : 0].get();
    const llm_graph_params gparams = graph_params(res, ubatch, mctx, gtype);

    // Matching parameters are not enough: the scheduler holds the allocation of one graph at a
    // time, so the result must also be the one that ran last. Switching between the two slots
    // therefore leads to a rebuild.
    if (!graph_reuse_disable && gf_res_last == res && res->can_reuse(gparams)) {
        if (cparams.pipeline_parallel) {
            // With pipeline parallelism the previous run of this same graph may still be reading
            // its inputs, so it has to finish before set_inputs overwrites them.
            nabla_backend_sched_synchronize(sched.get());
        }
        n_reused++;
    } else {
        // Cleared before the build and set again after a successful allocation, so a failure in
        // between leaves no half-built graph that the next call could reuse.
        gf_res_last = nullptr;
        res->reset();
        nabla_backend_sched_reset(sched.get());
        nabla_backend_sched_set_eval_callback(sched.get(), cparams.cb_eval, cparams.cb_eval_user_data);
        struct nabla_cgraph * gf = tarn_model_build_graph(*model, gparams);
        if (gf == nullptr) {
            TARN_LOG_ERROR("%s: failed to initialize graph\n", tag);
            ret = NABLA_STATUS_FAILED;
            return nullptr;
        }
        if (!nabla_backend_sched_alloc_graph(sched.get(), gf)) {
            TARN_LOG_ERROR("%s: failed to allocate graph\n", tag);
            ret = NABLA_STATUS_ALLOC_FAILED;
            return nullptr;
        }
        gf_res_last = res;
    }

    // Inputs are written after allocation, since a new graph's tensors have no memory before it. A
    // reused graph needs this step as well, because its inputs still hold the previous
    // micro-batch.
    res->set_inputs(&ubatch);
    upload_cache_clear();
    // Two or more tokens use the batch threads, a single token the generation threads.
    const enum nabla_status status = graph_compute(res->get_gf(), ubatch.n_tokens >= 2);
    if (status != NABLA_STATUS_SUCCESS) {
        TARN_LOG_ERROR("%s: failed to compute graph, compute status: %d\n", tag, (int) status);
        ret = status;
        return nullptr;
    }
    ret = NABLA_STATUS_SUCCESS;
    return res;
}

// Applies pending changes in the memory module, or with optimize set asks for a rearrangement that
// may make room. True means that something was applied and a retry can be worthwhile. False covers
// no memory, nothing to do and failure; apply_failed separates out the case in which the update
// was prepared but could not be applied.
bool tarn_context::memory_update(bool optimize, bool * apply_failed) {
    const char * tag = "memory_update";
    if (apply_failed != nullptr) {
        *apply_failed = false;
    }
    if (!memory) {
        return false;
    }
    {
        tarn_memory_context_ptr mctx = memory->init_update(this, optimize);
        // A missing context is treated like a failed preparation, so both end in the same error
        // branch.
        const tarn_memory_status st = mctx ? mctx->get_status() : TARN_MEMORY_STATUS_FAILED_PREPARE;
        if (st == TARN_MEMORY_STATUS_NO_UPDATE) {
            return false;
        }
        if (st != TARN_MEMORY_STATUS_SUCCESS) {
            TARN_LOG_ERROR("%s: failed to prepare memory update\n", tag);
            return false;
        }
        // graphs built before the update may read moved data
        gf_res_prev[0]->reset();
        gf_res_prev[1]->reset();
        gf_res_last = nullptr;
        if (!mctx->apply()) {
            TARN_LOG_ERROR("%s: failed to apply memory update\n", tag);
            // The update stays pending and is tried again before the next batch.
            if (apply_failed != nullptr) {
                *apply_failed = true;
            }
            return false;
        }
    }
    // The update can change what graphs look like, so the worst case is reserved again with a full
    // memory context. A failed reservation is logged and does not undo the update, so the result
    // is still true.
    tarn_memory_context_ptr mctx = memory->init_full();
    if (!mctx) {
        throw std::runtime_error("failed to initialize memory context");
    }
    const uint32_t n_tokens = std::min(cparams.n_ctx, cparams.n_ubatch);
    const uint32_t n_outputs_r = std::min(n_tokens, cparams.n_outputs_max);
    if (graph_reserve(n_tokens, cparams.n_seq_max, n_outputs_r, mctx.get()) == nullptr) {
        TARN_LOG_ERROR("%s: failed to reserve graph after the memory update\n", tag);
    }
    return true;
}

// Validates the batch, prepares the memory, then computes it micro-batch by micro-batch and queues
// the copies of its outputs. Results: 0 for success, 1 when no memory slot was found, 2 when the
// compute status was 1, -1 for a refused batch, -2 for failed preparation or allocation, and -3
// for a failed memory update or compute. The -1 checks come before the memory and the output
// buffers are touched. On success the copies may still be running, so the outputs need synchronize
// before they are read.
int32_t tarn_context::decode(const tarn_batch_ext & batch) {
    const char * tag = "decode";
    const tarn_hparams & hp = model->hparams;

    if (!memory) {
        TARN_LOG_DEBUG("%s: cannot decode batches with this context (calling encode() instead)\n", tag);
        return encode(batch);
    }
    if (batch.entries.empty()) {
        TARN_LOG_ERROR("%s: n_tokens == 0\n", tag);
        return -1;
    }
    if (batch.n_embd_set != 0 && batch.n_embd_set != batch.n_embd) {
        TARN_LOG_ERROR("%s: embd row width %zu does not match the decoder input %zu\n", tag, (size_t) batch.n_embd_set,
                       (size_t) batch.n_embd);
        return -1;
    }
    const tarn_batch_ext_entry & e0 = batch.entries[0];
    // The first entry decides for the whole batch whether rows are read from another context's
    // device buffer, so this check and the later hand-over look at it alone.
    const bool reads_embd_rows = e0.embd_row >= 0;
    if (reads_embd_rows) {
        const bool ok = model->arch == LLM_ARCH_DFLASH && cparams.ctx_other != nullptr &&
                        can_use_buffer(cparams.ctx_other->layer_inp_dev);
        if (!ok) {
            TARN_LOG_ERROR("%s: this context cannot read embd rows (needs a DFlash/DSpark decoder and a layer input "
                           "device buffer in ctx_other)\n",
                           tag);
            return -1;
        }
    }
    const bool reads_state_rows = e0.state_row >= 0;
    if (reads_state_rows) {
        const tarn_context * src = cparams.ctx_state_src;
        const bool ok = cparams.ctx_type == TARN_CONTEXT_TYPE_MTP && src != nullptr && src->h_nextn_dev != nullptr &&
                        src->h_nextn_dev->ne[0] == (int64_t) hp.n_embd && can_use_buffer(src->h_nextn_dev);
        if (!ok) {
            TARN_LOG_ERROR("%s: this context cannot read state rows (needs an MTP context and an h_nextn device "
                           "buffer in ctx_state_src)\n",
                           tag);
            return -1;
        }
    }

    // Refused here rather than stopping the process in the graph inputs: a decoder with
    // cross-attention reads the output of an encode, and a next-token-prediction graph reads the
    // hidden states of the batch (rows or the target context's rows).
    if (model->arch == LLM_ARCH_T5 && cross.seq_ids_enc.empty()) {
        TARN_LOG_ERROR("%s: cross-attention needs the encoder output: tarn_encode must be called first\n", tag);
        return -1;
    }
    if (cparams.ctx_type == TARN_CONTEXT_TYPE_MTP && !e0.has_state && !reads_state_rows) {
        TARN_LOG_ERROR("%s: this graph requires a state embedding or a state row for every token, see "
                       "tarn_batch_ext_set_embd_state()\n",
                       tag);
        return -1;
    }

    // Pooling needs each token's row and non-causal attention works on the batch as a whole, so in
    // both cases the memory is asked to split with all tokens as outputs.
    const bool output_all = cparams.embeddings || !cparams.causal_attn;

    if (!samplers.empty()) {
        // With a unified memory the sequence ids may go up to TARN_MAX_SEQ, otherwise up to
        // n_seq_max. Ids outside the range are not counted here, which keeps the index within
        // per_seq.
        const uint32_t n_ids = cparams.kv_unified ? TARN_MAX_SEQ : cparams.n_seq_max;
        std::vector<int32_t> per_seq(n_ids, 0);
        for (const tarn_batch_ext_entry & e : batch.entries) {
            // With embeddings on, entries count as outputs even if they are not marked. For a
            // limit of 1, two output tokens in a sequence that has a sampler refuse the batch;
            // without a sampler the sequence has no such limit.
            if (!e.output && !cparams.embeddings) {
                continue;
            }
            for (tarn_seq_id s : e.seq_ids) {
                if (s >= 0 && (uint32_t) s < n_ids) {
                    per_seq[s]++;
                }
            }
        }
        for (uint32_t s = 0; s < n_ids; s++) {
            if (samplers.count((tarn_seq_id) s) != 0 && per_seq[s] > (int32_t) cparams.n_outputs_max_per_seq) {
                TARN_LOG_ERROR("%s: backend sampling supports at most %u outputs per sequence (seq_id %d had %d)\n",
                               tag, cparams.n_outputs_max_per_seq, (int) s, per_seq[s]);
                return -1;
            }
        }
    }

    if (!balloc->init(batch, model->vocab, cparams.embeddings)) {
        TARN_LOG_ERROR("%s: failed to initialize batch\n", tag);
        return -1;
    }
    const uint32_t n_tokens_all = balloc->get_n_tokens();
    const uint32_t n_outputs_all = balloc->get_n_outputs();

    // A block of an Inkling2 draft whose first entry carries the guide row: its tokens (and, with a
    // temperature, their probabilities) are drawn inside the graph and read back without logits.
    const bool draft_block = e0.has_state && tarn_model_dflash_kind(model) == 4;
    bool confidence = false;
    if (draft_block) {
        // The value read is the float right after the n_embd state floats of the first entry: with
        // state_offset = 0 and n_embd = 4096 it is state_store[4096]. If it is missing or not
        // above zero, no probabilities are requested.
        const size_t at = (size_t) e0.state_offset + (size_t) hp.n_embd;
        confidence = at < batch.state_store.size() && batch.state_store[at] > 0.0f;
        const int64_t n_vocab = tarn_vocab_n_tokens(&model->vocab);
        // A draft block must fit one micro-batch, because its tokens are drawn inside a single
        // graph. At least one token is an output and at least one is not, since the first entry
        // gives the guide row and no result.
        bool ok = n_tokens_all == hp.block_size && n_tokens_all <= cparams.n_ubatch && n_outputs_all > 0 &&
                  n_outputs_all < n_tokens_all && e0.seq_ids.size() == 1;
        if (confidence) {
            ok = ok && 2 * (int64_t) hp.n_embd >= (int64_t) n_outputs_all + 1 && n_vocab >= 2 && n_vocab <= 8388608;
        }
        if (!ok) {
            TARN_LOG_ERROR("%s: invalid Inkling2 draft block size or output count\n", tag);
            return -1;
        }
        for (size_t i = 0; i < batch.entries.size(); i++) {
            const tarn_batch_ext_entry & e = batch.entries[i];
            // Outputs must directly follow the first entry: in a block of 8 with 5 outputs,
            // entries 1 to 5 are marked and 0, 6 and 7 are not. All entries share one sequence and
            // carry tokens, not embeddings.
            const bool want_output = i >= 1 && i <= (size_t) n_outputs_all;
            if (e.seq_ids != e0.seq_ids || e.token < 0 || e.has_embd || e.embd_row >= 0 || e.output != want_output) {
                TARN_LOG_ERROR("%s: invalid Inkling2 draft block layout\n", tag);
                return -1;
            }
        }
    }

    if (cparams.embeddings && n_outputs_all != n_tokens_all) {
        TARN_LOG_ERROR("%s: pooled embedding requires that all tokens are output (n_outputs_all = %d, n_tokens_all = "
                       "%d)\n",
                       tag, (int) n_outputs_all, (int) n_tokens_all);
        return -1;
    }

    NABLA_ASSERT(n_tokens_all <= cparams.n_batch);
    // Refused here rather than stopping the process: non-causal attention sees the whole batch at once.
    if (!cparams.causal_attn && n_tokens_all > cparams.n_ubatch) {
        TARN_LOG_ERROR("%s: non-causal attention requires n_ubatch >= n_tokens (n_tokens = %u, n_ubatch = %u)\n", tag,
                       n_tokens_all, cparams.n_ubatch);
        return -1;
    }

    // Reads queued by an earlier batch may still write into these vectors, so they must finish
    // before clear() frees the memory.
    if (!embd_seq.empty()) {
        synchronize();
    }
    embd_seq.clear();
    // The start time is kept if work is already queued, so synchronize measures from the first
    // batch since the last wait.
    if (t_compute_start_us == 0) {
        t_compute_start_us = nabla_time_us();
    }
    n_queued_tokens += n_tokens_all;
    output_swaps.clear();
    embd_batch_idxs.clear();

    bool update_failed = false;
    // sched_reserve comes first because memory_update may reserve a graph of its own and needs the
    // scheduler for that. Both report failure by throwing, which is turned into a return code
    // here.
    try {
        sched_reserve();
        memory_update(false, &update_failed);
    } catch (const std::exception & err) {
        TARN_LOG_ERROR("%s: %s\n", tag, err.what());
        return -2;
    }
    if (update_failed) {
        return -3;
    }

    tarn_memory_context_ptr mctx;
    bool did_optimize = false;
    // Runs at most twice: did_optimize allows one rearrangement of the memory, and a second failed
    // preparation ends with 1. The retry starts again from init_batch because the earlier
    // placement was planned on the old layout.
    while (true) {
        // A memory module refuses a micro-batch layout it cannot place by throwing: that fails
        // this batch, not the process.
        try {
            mctx = memory->init_batch(*balloc, cparams.n_ubatch, output_all);
        } catch (const std::exception & err) {
            TARN_LOG_ERROR("%s: %s\n", tag, err.what());
            return -2;
        }
        if (!mctx) {
            return -2;
        }
        const tarn_memory_status st = mctx->get_status();
        if (st == TARN_MEMORY_STATUS_SUCCESS) {
            break;
        }
        if (st == TARN_MEMORY_STATUS_NO_UPDATE) {
            TARN_LOG_ERROR("%s: unexpected memory context status: %d\n", tag, (int) st);
            return -2;
        }
        if (st == TARN_MEMORY_STATUS_FAILED_PREPARE) {
            if (!did_optimize) {
                did_optimize = true;
                bool updated = false;
                try {
                    updated = memory_update(true, &update_failed);
                } catch (const std::exception & err) {
                    TARN_LOG_ERROR("%s: %s\n", tag, err.what());
                    return -2;
                }
                if (update_failed) {
                    return -3;
                }
                if (updated) {
                    TARN_LOG_DEBUG("%s: retrying batch size %d after cache optimization\n", tag, (int) n_tokens_all);
                    continue;
                }
            }
            TARN_LOG_WARN("%s: failed to find a memory slot for batch of size %d\n", tag, (int) n_tokens_all);
            return 1;
        }
        TARN_LOG_ERROR("%s: compute failed while preparing batch of size %d\n", tag, (int) n_tokens_all);
        return -2;
    }

    // The result is the number of output rows available, so less than requested means failure.
    // This has to come before the loop, which copies straight into these buffers.
    if (output_reserve((int32_t) n_outputs_all, draft_block, confidence) < n_outputs_all) {
        TARN_LOG_ERROR("%s: could not reserve space for batch with %d outputs\n", tag, (int) n_outputs_all);
        return -2;
    }

    for (const auto & kv : samplers) {
        tarn_sampler_backend_new_batch(kv.second);
    }

    // hand-over of shared device buffers before the first micro-batch
    if (reads_embd_rows) {
        tarn_context * other = cparams.ctx_other;
        // The rows are written by the other context, so its work must be complete before they are
        // read. If this context has a backend on the buffer's device, waiting for the producer
        // event is enough; otherwise the other context is synchronized as a whole.
        if (other->layer_inp_ev_producer && backend_on_dev(*this, tensor_dev(other->layer_inp_dev)) != nullptr) {
            nabla_backend_event_synchronize(other->layer_inp_ev_producer.get());
        } else {
            other->synchronize();
        }
    }
    // The opposite direction: this context is about to overwrite its own buffer, so a consumer
    // that recorded a read of the old rows has to be done with them.
    if (layer_inp_dev != nullptr && layer_inp_consumer_recorded && layer_inp_backend != nullptr) {
        nabla_backend_event_wait(layer_inp_backend, layer_inp_ev_consumer.get());
    }
    if (reads_state_rows) {
        tarn_context * src = cparams.ctx_state_src;
        if (backend_on_dev(*this, tensor_dev(src->h_nextn_dev)) != nullptr && src->h_nextn_producer_recorded) {
            nabla_backend_event_synchronize(src->h_nextn_ev_producer.get());
        } else {
            src->synchronize();
        }
    }
    if (cparams.embeddings_nextn_dev && h_nextn_dev != nullptr && h_nextn_consumer_recorded) {
        nabla_backend_event_wait(h_nextn_backend, h_nextn_ev_consumer.get());
    }

    const int64_t n_vocab = tarn_vocab_n_tokens(&model->vocab);
    const int64_t n_embd_out = hp.n_embd_out();
    const int64_t n_embd = hp.n_embd;
    // Rows written so far, by outputs and by tokens. The two differ as soon as some token is not
    // an output, and each destination buffer below uses the one that matches its layout.
    int64_t n_outputs_prev = 0;
    int64_t n_tokens_prev = 0;

    do {
        const tarn_ubatch & ubatch = mctx->get_ubatch();
        // When all tokens are outputs the count is the micro-batch size, otherwise the flags are
        // counted. During the loop n_outputs describes the current micro-batch, because
        // process_ubatch builds the graph from it.
        if (n_tokens_all == n_outputs_all) {
            n_outputs = (int32_t) ubatch.n_tokens;
        } else {
            int32_t n = 0;
            for (uint32_t i = 0; i < ubatch.n_tokens; i++) {
                n += ubatch.output[i] != 0 ? 1 : 0;
            }
            n_outputs = n;
        }

        enum nabla_status status = NABLA_STATUS_SUCCESS;
        llm_graph_result * res = process_ubatch(ubatch, tarn_context_graph_type(cparams.ctx_type), mctx.get(), status);
        // The memory was already told about this micro-batch, so its cells would count as valid
        // although nothing was computed. For sequence 0 with positions 10 to 13 the lowest is 10,
        // and everything from 10 on is removed. Lower positions from earlier micro-batches stay.
        if (res == nullptr) {
            // forget what this micro-batch put into the memory
            std::vector<tarn_pos> pos_min(TARN_MAX_SEQ, -1);
            for (uint32_t i = 0; i < ubatch.n_tokens; i++) {
                const tarn_seq_id s = ubatch.seq_id[i][0];
                if (pos_min[s] == -1 || ubatch.pos[i] < pos_min[s]) {
                    pos_min[s] = ubatch.pos[i];
                }
            }
            for (int32_t s = 0; s < TARN_MAX_SEQ; s++) {
                if (pos_min[s] == -1) {
                    continue;
                }
                TARN_LOG_WARN("%s: removing memory module entries for seq_id = %d, pos = [%d, +inf)\n", tag, s,
                              pos_min[s]);
                memory->seq_rm(s, pos_min[s], -1);
            }
            // The status becomes a decode result here; encode uses the same mapping. A status
            // outside these cases stops the process.
            switch ((int) status) {
                case 1: return 2;
                case NABLA_STATUS_ALLOC_FAILED: return -2;
                case NABLA_STATUS_FAILED: return -3;
                default: NABLA_ABORT("should not happen");
            }
        }

        NABLA_ASSERT(n_outputs_prev + n_outputs <= (int64_t) n_outputs_all);

        // logits, unless every output row belongs to a sequence sampled on the backend
        if (n_outputs > 0 && res->t_logits != nullptr && logits.has_data()) {
            // One output row without a backend sampler is enough to copy the logits of the whole
            // micro-batch, which keeps the row numbers the same as in the graph.
            bool needs = samplers.empty();
            for (uint32_t i = 0; i < ubatch.n_tokens && !needs; i++) {
                if (ubatch.output[i] != 0 && samplers.count(ubatch.seq_id[i][0]) == 0) {
                    needs = true;
                }
            }
            if (needs) {
                // Rows of later micro-batches follow the earlier ones: with n_vocab = 32000 and 3
                // outputs already stored, writing starts at float 96000.
                read_async(*this, res->t_logits, logits.data + n_outputs_prev * n_vocab, 0,
                           (size_t) n_outputs * n_vocab * sizeof(float));
            }
        }

        struct nabla_tensor * t_embd = res->t_embd_pooled != nullptr ? res->t_embd_pooled : res->t_embd;
        if (cparams.embeddings && t_embd != nullptr) {
            switch (cparams.pooling_type) {
                case POOLING_NONE:
                    if (n_outputs > 0 && embd.has_data()) {
                        read_async(*this, t_embd, embd.data + n_outputs_prev * n_embd_out, 0,
                                   (size_t) n_outputs * n_embd_out * sizeof(float));
                    }
                    break;
                case POOLING_MEAN:
                case POOLING_CLS:
                case POOLING_LAST: copy_embd_seq(*this, t_embd, ubatch, n_embd_out); break;
                case POOLING_RANK: copy_embd_seq(*this, t_embd, ubatch, hp.n_cls_out); break;
                default: NABLA_ABORT("unknown pooling type");
            }
        }

        // captured layer inputs (host copies, in micro-batch order until reordered)
        bool captured = false;
        // Layer inputs have one row per token and not per output, so the offset uses
        // n_tokens_prev. After 512 tokens with n_embd = 4096 the next rows start at float 2097152.
        // The assertions hold the graph to that row width before anything is copied.
        if (!cparams.embd_layer_inp_dev) {
            for (size_t il = 0; il < cparams.embd_layer_inp.size(); il++) {
                if (!cparams.embd_layer_inp[il]) {
                    continue;
                }
                NABLA_ASSERT(embd_layer_inp[il].has_data() && "output layer input buffer not allocated");
                struct nabla_tensor * t = il < res->t_layer_inp.size() ? res->t_layer_inp[il] : nullptr;
                NABLA_ASSERT(t != nullptr && "layer input tensor not found");
                const int64_t nfloats = nabla_nelements(t);
                const int64_t n_tok = ubatch.n_tokens;
                NABLA_ASSERT(n_tok > 0);
                NABLA_ASSERT(nfloats % n_tok == 0);
                const int64_t row_floats = nfloats / n_tok;
                NABLA_ASSERT(row_floats == (int64_t) n_embd);
                const int64_t dst_offset = n_tokens_prev * n_embd;
                NABLA_ASSERT(dst_offset + nfloats <= (int64_t) embd_layer_inp[il].size);
                read_async(*this, t, embd_layer_inp[il].data + dst_offset, 0, (size_t) nfloats * sizeof(float));
                captured = true;
            }
        }

        // next-n hidden states
        bool nextn_unmasked = false;
        if (cparams.embeddings_nextn && !cparams.embeddings_nextn_dev && cparams.pooling_type == POOLING_NONE &&
            res->t_h_nextn != nullptr && embd_nextn.has_data()) {
            // Masked hidden states have rows for outputs alone and follow the output count.
            // Unmasked ones have a row per token, follow the token count and need the batch
            // indices recorded below.
            if (cparams.embeddings_nextn_masked) {
                read_async(*this, res->t_h_nextn, embd_nextn.data + n_outputs_prev * n_embd_out, 0,
                           (size_t) n_outputs * n_embd_out * sizeof(float));
            } else {
                read_async(*this, res->t_h_nextn, embd_nextn.data + n_tokens_prev * n_embd_out, 0,
                           (size_t) ubatch.n_tokens * n_embd_out * sizeof(float));
                nextn_unmasked = true;
            }
        }

        // backend-sampled results
        auto copy_rows = [&](const std::vector<struct nabla_tensor *> & list, void * dst_base, size_t dst_size,
                             size_t stride, std::vector<uint32_t> * counts) {
            if (dst_base == nullptr) {
                return;
            }
            // Entry r of the list belongs to output row r of this micro-batch. Each row takes a
            // fixed stride of 4-byte elements, of which fewer may be filled: with a stride of
            // 32000, row 2 starts at element 64000, and 40 candidates set its count to 40. Rows
            // without a tensor are left as they were, so a row sampled elsewhere is not disturbed.
            for (size_t r = 0; r < list.size(); r++) {
                struct nabla_tensor * t = list[r];
                if (t == nullptr) {
                    continue;
                }
                NABLA_ASSERT(nabla_is_contiguous(t) && "sampling tensor must be contiguous for async copy");
                const size_t n_elements = (size_t) nabla_nelements(t);
                NABLA_ASSERT(n_elements <= stride);
                const size_t row = (size_t) n_outputs_prev + r;
                NABLA_ASSERT((size_t) row * stride + n_elements <= dst_size);
                read_async(*this, t, (uint8_t *) dst_base + row * stride * 4, 0, n_elements * 4);
                if (counts != nullptr) {
                    NABLA_ASSERT(row < counts->size());
                    (*counts)[row] = (uint32_t) n_elements;
                }
            }
        };
        copy_rows(res->t_sampled, sampling.sampled.data, sampling.sampled.size, 1, nullptr);
        copy_rows(res->t_sampled_logits, sampling.logits.data, sampling.logits.size, (size_t) n_vocab,
                  &sampling.logits_count);
        copy_rows(res->t_sampled_probs, sampling.probs.data, sampling.probs.size, (size_t) n_vocab,
                  &sampling.probs_count);
        copy_rows(res->t_candidates, sampling.candidates.data, sampling.candidates.size, (size_t) n_vocab,
                  &sampling.candidates_count);

        // Rows stored per token lie in micro-batch order, which can differ from the order of the
        // caller's batch. The original index of each token is kept so that the rows can be put in
        // order later; the second assertion checks that no earlier micro-batch was left out.
        if (captured || nextn_unmasked) {
            NABLA_ASSERT(ubatch.data && ubatch.data->batch_idxs.size() == ubatch.n_tokens);
            NABLA_ASSERT(embd_batch_idxs.size() == (size_t) n_tokens_prev);
            embd_batch_idxs.insert(embd_batch_idxs.end(), ubatch.data->batch_idxs.begin(),
                                   ubatch.data->batch_idxs.end());
        }

        n_outputs_prev += n_outputs;
        n_tokens_prev += ubatch.n_tokens;
    } while (mctx->next());

    // hand-over events after the last micro-batch
    if (cparams.embeddings_nextn_dev && h_nextn_dev != nullptr && h_nextn_ev_producer) {
        nabla_backend_event_record(h_nextn_ev_producer.get(), h_nextn_backend);
        h_nextn_producer_recorded = true;
    }
    if (layer_inp_dev != nullptr && layer_inp_ev_producer && layer_inp_backend != nullptr) {
        nabla_backend_event_record(layer_inp_ev_producer.get(), layer_inp_backend);
    }
    // Tells the producer that its rows have been read, so that its next batch may overwrite them.
    // If no event can be recorded, this context waits for its own work instead, and the reads are
    // finished before decode returns.
    if (reads_state_rows) {
        tarn_context * src = cparams.ctx_state_src;
        nabla_backend_t b = backend_on_dev(*this, tensor_dev(src->h_nextn_dev));
        if (b != nullptr && src->h_nextn_ev_consumer) {
            nabla_backend_event_record(src->h_nextn_ev_consumer.get(), b);
            src->h_nextn_consumer_recorded = true;
        } else {
            synchronize();
        }
    }
    if (reads_embd_rows) {
        tarn_context * other = cparams.ctx_other;
        nabla_backend_t b = backend_on_dev(*this, tensor_dev(other->layer_inp_dev));
        if (b != nullptr && other->layer_inp_ev_consumer) {
            nabla_backend_event_record(other->layer_inp_ev_consumer.get(), b);
            other->layer_inp_consumer_recorded = true;
        } else {
            synchronize();
        }
    }

    // Back from the count of the last micro-batch to that of the whole batch.
    n_outputs = (int32_t) n_outputs_all;
    if (n_outputs != 0) {
        std::vector<int32_t> & out_ids = balloc->get_out_ids();
        NABLA_ASSERT(out_ids.size() == (size_t) n_outputs);
        for (int32_t i = 0; i < n_outputs; i++) {
            // Maps a batch position to its output row: out_ids {0, 2, 1} gives position 2 the row
            // 1 and position 1 the row 2.
            output_ids[out_ids[i]] = i;
        }
        // Splitting into micro-batches can leave the outputs out of batch order. The swaps are
        // stored and the map is rebuilt for the sorted order, but no row is moved here: for {0, 2,
        // 1} the swap (1, 2) is stored and each position then maps to its own number. Until the
        // swaps are applied, the map is ahead of the data.
        if (!std::is_sorted(out_ids.begin(), out_ids.end()) && n_outputs >= 2) {
            output_swaps = tarn_output_swaps(out_ids);
            std::fill(output_ids.begin(), output_ids.end(), -1);
            for (int32_t i = 0; i < n_outputs; i++) {
                output_ids[out_ids[i]] = i;
            }
        }
    }
    return 0;
}

// Computes the batch as a single micro-batch without a memory context, so there is no placement,
// no retry and nothing to remove on failure. The return codes match those of decode except for 1,
// which cannot occur. For a T5 model it also stores the encoder output that decode requires for
// cross-attention.
int32_t tarn_context::encode(const tarn_batch_ext & batch) {
    const char * tag = "encode";
    const tarn_hparams & hp = model->hparams;

    if (batch.entries.empty()) {
        TARN_LOG_ERROR("%s: n_tokens == 0\n", tag);
        return -1;
    }
    if (batch.n_embd_set != 0 && batch.n_embd_set != hp.n_embd_inp_alt()) {
        TARN_LOG_ERROR("%s: embd row width %zu does not match the encoder input %u\n", tag, (size_t) batch.n_embd_set,
                       hp.n_embd_inp_alt());
        return -1;
    }
    if (batch.entries[0].embd_row >= 0) {
        TARN_LOG_ERROR("%s: embd row batches are not supported by encode\n", tag);
        return -1;
    }
    if (!balloc->init(batch, model->vocab, memory != nullptr || cparams.embeddings)) {
        TARN_LOG_ERROR("%s: failed to initialize batch\n", tag);
        return -1;
    }
    const uint32_t n_tokens = balloc->get_n_tokens();
    if (n_tokens > cparams.n_ubatch) {
        TARN_LOG_ERROR("%s: the encoder reads the batch in one pass, n_tokens = %u > n_ubatch = %u, increase n_ubatch "
                       "(-ub)\n",
                       tag, n_tokens, cparams.n_ubatch);
        return -1;
    }
    balloc->split_reset();
    // The limit is the full token count, so the split yields one micro-batch that keeps the batch
    // order. Output rows then need no later swaps.
    const tarn_ubatch ubatch = balloc->split_in_order(n_tokens);

    if (!embd_seq.empty()) {
        synchronize();
    }
    embd_seq.clear();
    try {
        sched_reserve();
    } catch (const std::exception & err) {
        TARN_LOG_ERROR("%s: %s\n", tag, err.what());
        return -2;
    }
    if (t_compute_start_us == 0) {
        t_compute_start_us = nabla_time_us();
    }
    n_queued_tokens += n_tokens;
    output_swaps.clear();
    embd_batch_idxs.clear();

    const uint32_t n_outputs_all = balloc->get_n_outputs();
    if (output_reserve((int32_t) n_outputs_all) < n_outputs_all) {
        TARN_LOG_ERROR("%s: could not reserve space for batch with %u outputs\n", tag, n_outputs_all);
        return -2;
    }
    {
        const std::vector<int32_t> & out_ids = balloc->get_out_ids();
        for (size_t i = 0; i < out_ids.size(); i++) {
            output_ids[out_ids[i]] = (int32_t) i;
        }
    }
    // Set before process_ubatch, which uses it to pick the result slot and to size the graph's
    // outputs.
    n_outputs = (int32_t) n_outputs_all;

    const bool causal_saved = cparams.causal_attn;
    // The encoder attends in both directions whatever the context is set to. The flag is changed
    // just for this graph and put back before the result is checked, so a failed encode does not
    // leave later decodes non-causal.
    cparams.causal_attn = false;
    enum nabla_status status = NABLA_STATUS_SUCCESS;
    llm_graph_result * res = process_ubatch(ubatch, LLM_GRAPH_TYPE_ENCODER, nullptr, status);
    cparams.causal_attn = causal_saved;
    if (res == nullptr) {
        switch ((int) status) {
            case NABLA_STATUS_ALLOC_FAILED: return -2;
            case NABLA_STATUS_FAILED: return -3;
            case 1: return 2;
            default: NABLA_ABORT("should not happen");
        }
    }

    const int64_t n_vocab = tarn_vocab_n_tokens(&model->vocab);
    const int64_t n_embd_out = hp.n_embd_out();
    if (res->t_logits != nullptr && logits.has_data() && n_outputs > 0) {
        read_async(*this, res->t_logits, logits.data, 0, (size_t) n_vocab * n_outputs * sizeof(float));
    }
    struct nabla_tensor * t_embd = res->t_embd_pooled != nullptr ? res->t_embd_pooled : res->t_embd;
    // A T5 model gets its embeddings copied even when the context does not ask for them, because
    // the cross-attention data below is taken from that copy.
    if (t_embd != nullptr && (cparams.embeddings || model->arch == LLM_ARCH_T5)) {
        switch (cparams.pooling_type) {
            case POOLING_NONE:
                if (embd.has_data() && n_outputs > 0) {
                    read_async(*this, t_embd, embd.data, 0, (size_t) n_outputs * n_embd_out * sizeof(float));
                }
                break;
            case POOLING_MEAN:
            case POOLING_CLS:
            case POOLING_LAST: copy_embd_seq(*this, t_embd, ubatch, n_embd_out); break;
            case POOLING_RANK: copy_embd_seq(*this, t_embd, ubatch, hp.n_cls_out); break;
            default: NABLA_ABORT("unknown pooling type");
        }
    }
    if (cparams.pooling_type == POOLING_NONE && res->t_h_nextn != nullptr && embd_nextn.has_data() && n_outputs > 0) {
        read_async(*this, res->t_h_nextn, embd_nextn.data, 0, (size_t) n_outputs * n_embd_out * sizeof(float));
    }

    if (model->arch == LLM_ARCH_T5 && t_embd != nullptr) {
        // The read into embd is still queued, so it has to finish before memcpy takes the values
        // from there.
        synchronize();
        cross.n_embd = t_embd->ne[0];
        cross.n_enc = t_embd->ne[1];
        // One row per encoder token: a width of 512 and 20 tokens give 10240 floats. The copy is
        // limited to the smaller of the two buffers, so neither is overrun.
        cross.v_embd.resize((size_t) (cross.n_embd * cross.n_enc));
        if (embd.has_data()) {
            memcpy(cross.v_embd.data(), embd.data, std::min(cross.v_embd.size(), embd.size) * sizeof(float));
        }
        // Replaces the ids of an earlier encode with one set per token, which holds all sequences
        // the token belongs to. decode takes an empty list as a sign that no encode has run.
        cross.seq_ids_enc.assign(ubatch.n_tokens, {});
        for (uint32_t i = 0; i < ubatch.n_tokens; i++) {
            for (int32_t k = 0; k < ubatch.n_seq_id[i]; k++) {
                cross.seq_ids_enc[i].insert(ubatch.seq_id[i][k]);
            }
        }
    }
    return 0;
}

// The extended batch sized for this context: its batch capacity, the model's input widths and the
// memory module whose positions the batch is checked against.
struct tarn_batch_ext * tarn_batch_ext_init(struct tarn_context * ctx) {
    const tarn_model & model = *ctx->model;
    // The caller owns the new batch.
    auto * batch = new tarn_batch_ext();
    batch->capacity = ctx->cparams.n_batch;
    batch->n_embd = model.arch == LLM_ARCH_DFLASH ? model.hparams.n_embd_inp_alt() : model.hparams.n_embd_inp();
    batch->n_embd_alt = model.hparams.n_embd_inp_alt();
    batch->n_state = tarn_state_embd_width(ctx->cparams.ctx_type, &model);
    batch->n_seq_max = ctx->cparams.n_seq_max;
    // A plain pointer that may be null when the context has no memory. The batch does not keep the
    // memory alive, so it must not be used for checks after the context is gone.
    batch->memory = ctx->memory.get();
    batch->n_vocab = (uint32_t) tarn_vocab_n_tokens(&model.vocab);
    batch->n_pos_per_embd = model.hparams.n_pos_per_embd();
    // Called once the capacity and the widths are set, so that the batch starts out empty with its
    // final dimensions.
    tarn_batch_ext_clear(batch);
    return batch;
}
