// The output buffer of a context: its sizing and layout, the device alternatives for next-n
// states and layer inputs, the row map, the lazy reorder into batch order and the getters.
#include "tarn-context.h"

#include "nabla-alloc.h"
#include "nabla.h"
#include "base/tarn-impl.h"
#include "loader/tarn-model.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace {

// The 64-bit result keeps later products such as row * n_vocab in 64-bit arithmetic, whatever the
// width of the row operand.
int64_t n_vocab_of(const tarn_context & ctx) { return tarn_vocab_n_tokens(&ctx.model->vocab); }

// Finds the first backend of this context that runs on the given device. The pointer stays owned
// by the context, and nullptr means no backend here uses that device; the two device allocators
// below treat that case differently.
nabla_backend_t backend_on(const tarn_context & ctx, nabla_backend_dev_t dev) {
    for (nabla_backend_t b : ctx.backend_ptrs) {
        if (nabla_backend_get_device(b) == dev) {
            return b;
        }
    }
    return nullptr;
}

// Exchanges rows a and b of a dense array in place, where width counts elements and not bytes.
// With width 3, a = 0 and b = 2, elements 0..2 trade places with elements 6..8.
template <typename T> void swap_rows(T * data, size_t width, size_t a, size_t b) {
    std::swap_ranges(data + a * width, data + (a + 1) * width, data + b * width);
}

}   // namespace

// Sizes the single host buffer, grows it if it is too small, then carves it into consecutive views
// whose layout follows the current switches. Returns the number of output rows reserved, or 0 on
// failure. Every call redoes the views and empties the row map, so pointers handed out by the
// getters should not be kept across it.
uint32_t tarn_context::output_reserve(int32_t n_outputs_req, bool draft_block, bool confidence) {
    const char * tag = "output_reserve";
    const tarn_hparams & hp = model->hparams;

    // A new reservation means new results are coming, so the next sampling getter has to wait for
    // the backend again.
    sampled_synced = false;
    // At least one row per possible sequence is reserved: a request for 1 output with n_seq_max =
    // 4 reserves 4 rows.
    const int64_t n_outputs_max = std::max<int64_t>(n_outputs_req, cparams.n_seq_max);
    // Refused before anything changes: a batch may ask for more rows than the context allows.
    if (n_outputs_max > (int64_t) cparams.n_outputs_max) {
        TARN_LOG_ERROR("%s: %lld outputs requested, but n_outputs_max = %u\n", tag, (long long) n_outputs_max,
                       cparams.n_outputs_max);
        return 0;
    }

    const int64_t n_vocab = n_vocab_of(*this);
    const int64_t n_embd_out = hp.n_embd_out();
    const int64_t n_embd = hp.n_embd;
    const int64_t n_batch = cparams.n_batch;

    // With embeddings on, logits get room only if the graph still produces them. A draft block
    // gets none, as its results go through the sampling views instead.
    bool has_logits = !draft_block && (!cparams.embeddings || graph_has_logits);
    bool has_embd = cparams.embeddings;
    // This architecture overrides the switches, so both outputs are reserved even when embeddings
    // are off or a draft block was asked for.
    if (model->arch == LLM_ARCH_T5) {
        has_logits = true;
        has_embd = true;
    }

    // The sizes from here on count 4-byte elements, not bytes. With 32000 vocabulary entries and 4
    // rows, the logits take 128000 elements.
    const size_t logits_size = has_logits ? n_vocab * n_outputs_max : 0;
    const size_t embd_size = has_embd ? n_embd_out * n_outputs_max : 0;
    // Masked rows exist only for outputs, while unmasked rows exist for every token of the batch,
    // so the row count differs. The same split decides how output_reorder and the getter index
    // them.
    const size_t nextn_size =
        cparams.embeddings_nextn ? n_embd_out * (cparams.embeddings_nextn_masked ? n_outputs_max : n_batch) : 0;
    size_t layer_inp_total = 0;
    // Captures that go to the device need no host space. Otherwise each enabled layer takes one
    // n_embd row per batch token.
    if (!cparams.embd_layer_inp_dev) {
        for (bool on : cparams.embd_layer_inp) {
            layer_inp_total += on ? (size_t) (n_embd * n_batch) : 0;
        }
    }
    const bool with_samplers = !samplers.empty();
    size_t sampling_size = 0;
    if (with_samplers) {
        // Two float arrays (logits and probabilities) plus one token array of candidates, each
        // n_vocab wide, and one sampled token per row. For 32000 entries and 4 rows this is 256000
        // + 128004 = 384004 elements.
        sampling_size = 2 * n_vocab * n_outputs_max + (n_vocab + 1) * n_outputs_max;
    } else if (draft_block) {
        // A draft block needs one token per row, and a full row of probabilities only when
        // confidence is requested.
        sampling_size = n_outputs_max + (confidence ? n_vocab * n_outputs_max : 0);
    }

    // The row map has one entry per batch position and is sized just once; later calls only refill
    // it.
    if (output_ids.empty()) {
        output_ids.resize(n_batch);
    }

    // One factor of 4 covers floats and tokens alike, so both must stay 4 bytes wide. Any view
    // taken below has to be counted in this sum, because the carving itself checks no bounds.
    const size_t new_size = 4 * (logits_size + embd_size + nextn_size + layer_inp_total + sampling_size);
    const size_t prev_size = buf_output ? nabla_backend_buffer_get_size(buf_output.get()) : 0;
    // The buffer only ever grows. A smaller request reuses it with a new layout, and what it held
    // before is not cleared.
    if (!buf_output || prev_size < new_size) {
        if (buf_output) {
            // Pending backend work may still write into the old buffer, so it has to finish before
            // the memory is released.
            synchronize();
            buf_output.reset();
            // These views point into the buffer just released. Clearing them keeps them from
            // dangling if the allocation below fails and the function returns early.
            logits = {};
            embd = {};
            embd_nextn = {};
            for (auto & v : embd_layer_inp) {
                v = {};
            }
            sampling.logits = {};
            sampling.candidates = {};
            sampling.probs = {};
            sampling.sampled = {};
        }
        nabla_backend_buffer_type_t buft = nullptr;
        // Host memory offered by the output device is preferred; plain CPU memory is the fallback
        // when there is no such device or it offers no host buffer type.
        if (nabla_backend_dev_t dev = tarn_model_dev_output(model)) {
            buft = nabla_backend_dev_host_buffer_type(dev);
        }
        if (buft == nullptr) {
            buft = nabla_backend_cpu_buffer_type();
        }
        buf_output.reset(nabla_backend_buft_alloc_buffer(buft, new_size));
        if (!buf_output) {
            TARN_LOG_ERROR("%s: failed to allocate output buffer of size %.2f MiB\n", tag,
                           new_size / (1024.0 * 1024.0));
            return 0;
        }
        nabla_backend_buffer_clear(buf_output.get(), 0);
    }

    auto * base = (float *) nabla_backend_buffer_get_base(buf_output.get());
    size_t off = 0;
    // Hands out the next n elements and moves the offset on. A size of zero yields a default view
    // and leaves the offset alone, so disabled outputs cost nothing and has_data can tell them
    // apart.
    auto take = [&](size_t n) {
        tarn_output_view v;
        if (n > 0) {
            v.data = base + off;
            v.size = n;
            off += n;
        }
        return v;
    };
    logits = take(logits_size);
    embd = take(embd_size);
    embd_nextn = take(nextn_size);
    for (size_t il = 0; il < embd_layer_inp.size(); il++) {
        // The view list and the switch list can differ in length, so the index is checked before
        // the switch is read. Layers that are off or captured on the device get an empty view.
        const bool on = il < cparams.embd_layer_inp.size() && cparams.embd_layer_inp[il] && !cparams.embd_layer_inp_dev;
        embd_layer_inp[il] = on ? take((size_t) (n_embd * n_batch)) : tarn_output_view{};
    }
    // Token arrays share the float buffer, so the same elements are simply viewed through a token
    // pointer.
    auto take_tok = [&](size_t n) {
        tarn_output_view v = take(n);
        return tarn_output_view_tok{(tarn_token *) v.data, v.size};
    };
    if (with_samplers) {
        sampling.logits = take(n_vocab * n_outputs_max);
        sampling.candidates = take_tok(n_vocab * n_outputs_max);
        // The count vectors say how many entries of each row are valid. Zero means the backend
        // sampler left nothing there, and the getters then return null or fall back.
        sampling.logits_count.assign(n_outputs_max, 0);
        sampling.candidates_count.assign(n_outputs_max, 0);
        sampling.probs = take(n_vocab * n_outputs_max);
        sampling.probs_count.assign(n_outputs_max, 0);
        sampling.sampled = take_tok(n_outputs_max);
        // The buffer may be reused with old contents, so each slot starts at -1, the same value
        // the token getter returns for no token.
        std::fill_n(sampling.sampled.data, sampling.sampled.size, (tarn_token) -1);
    } else {
        // Without samplers these views must be emptied explicitly, since they may still describe
        // the layout of an earlier reservation.
        sampling.logits = {};
        sampling.candidates = {};
        sampling.logits_count.clear();
        sampling.candidates_count.clear();
        if (draft_block && confidence) {
            sampling.probs = take(n_vocab * n_outputs_max);
            sampling.probs_count.assign(n_outputs_max, 0);
        } else {
            sampling.probs = {};
            sampling.probs_count.clear();
        }
        if (draft_block) {
            sampling.sampled = take_tok(n_outputs_max);
            std::fill_n(sampling.sampled.data, sampling.sampled.size, (tarn_token) -1);
        } else {
            sampling.sampled = {};
        }
    }

    // No batch position has an output row yet; output_resolve_row rejects a position while its
    // entry is -1.
    std::fill(output_ids.begin(), output_ids.end(), -1);
    n_outputs = 0;
    return (uint32_t) n_outputs_max;
}

// Turns a caller's index into a row of the output views. A non-negative i is a batch position
// looked up in output_ids, while a negative one counts back from the last output: with n_outputs =
// 3, -1 gives row 2 and -4 gives -1, which is rejected. It throws on a bad index, and the getters
// turn that into a log line and an empty result.
int64_t tarn_context::output_resolve_row(int32_t i) const {
    int64_t j = 0;
    if (i < 0) {
        j = (int64_t) n_outputs + i;
    } else {
        if ((size_t) i >= output_ids.size()) {
            throw std::runtime_error(tarn_format("out of range [0, %zu)", output_ids.size()));
        }
        j = output_ids[i];
    }
    // Reached by a position whose token requested no output, and by a negative index that goes
    // back past the first row.
    if (j < 0) {
        throw std::runtime_error(tarn_format("batch.logits[%d] != true", i));
    }
    if (j >= n_outputs) {
        throw std::runtime_error(tarn_format("corrupt output buffer (j=%lld, n_outputs=%d)", (long long) j, n_outputs));
    }
    return j;
}

// Applies the row exchanges left pending by decoding, so that rows end up in batch order. Both
// work lists are cleared at the end, which makes repeated calls cheap and keeps rows from being
// exchanged twice. Callers synchronize first, because the rows must have arrived before they can
// be moved.
void tarn_context::output_reorder() {
    const size_t n_vocab = (size_t) n_vocab_of(*this);
    const size_t n_embd_out = model->hparams.n_embd_out();
    const size_t n_embd = model->hparams.n_embd;

    // These exchanges act on output rows and must run in the recorded order, as each one builds on
    // the positions left by those before it. Every view with one row per output takes part,
    // together with its counts.
    for (const auto & sw : output_swaps) {
        const size_t a = sw.first;
        const size_t b = sw.second;
        if (logits.has_data()) {
            swap_rows(logits.data, n_vocab, a, b);
        }
        if (embd.has_data()) {
            swap_rows(embd.data, n_embd_out, a, b);
        }
        // Unmasked rows belong to batch tokens rather than outputs, so they are left for the
        // second pass.
        if (embd_nextn.has_data() && cparams.embeddings_nextn_masked) {
            swap_rows(embd_nextn.data, n_embd_out, a, b);
        }
        if (sampling.logits.has_data()) {
            swap_rows(sampling.logits.data, n_vocab, a, b);
            std::swap(sampling.logits_count[a], sampling.logits_count[b]);
        }
        if (sampling.candidates.data != nullptr) {
            swap_rows(sampling.candidates.data, n_vocab, a, b);
            std::swap(sampling.candidates_count[a], sampling.candidates_count[b]);
        }
        if (sampling.probs.has_data()) {
            swap_rows(sampling.probs.data, n_vocab, a, b);
            std::swap(sampling.probs_count[a], sampling.probs_count[b]);
        }
        if (sampling.sampled.data != nullptr) {
            std::swap(sampling.sampled.data[a], sampling.sampled.data[b]);
        }
    }
    output_swaps.clear();

    for (size_t i = 0; i < embd_batch_idxs.size(); i++) {
        // Entry i names the place where the row now at i belongs. Each exchange sends one row
        // home, and the loop stays at i until the right row arrives. For {2, 0, 1}, swapping 0 and
        // 2 gives {1, 0, 2}, then swapping 0 and 1 gives {0, 1, 2}. The entries must form a
        // permutation, or the loop would not settle.
        while (embd_batch_idxs[i] != (int32_t) i) {
            const int32_t j = embd_batch_idxs[i];
            NABLA_ASSERT(j >= 0 && (size_t) j < embd_batch_idxs.size());
            if (embd_nextn.has_data() && !cparams.embeddings_nextn_masked) {
                swap_rows(embd_nextn.data, n_embd_out, i, (size_t) j);
            }
            for (auto & v : embd_layer_inp) {
                if (v.has_data()) {
                    swap_rows(v.data, n_embd, i, (size_t) j);
                }
            }
            std::swap(embd_batch_idxs[i], embd_batch_idxs[j]);
        }
    }
    embd_batch_idxs.clear();
}

// Rebuilds the device tensor for the next-n rows from scratch, as the current switch demands. With
// the switch off it only releases the old tensor and returns true. On failure it turns the switch
// off and returns false, so callers should read the switch again afterwards.
bool tarn_context::h_nextn_dev_alloc() {
    const char * tag = "h_nextn_dev_alloc";
    // The old tensor may still be in use by queued work, so that must finish before its buffer
    // goes.
    synchronize();
    h_nextn_dev = nullptr;
    h_nextn_buf.reset();
    h_nextn_ctx.reset();
    // A recorded event refers to work on the old rows. With both flags down, the copy function
    // falls back to a full synchronize and the set function does not wait.
    h_nextn_producer_recorded = false;
    h_nextn_consumer_recorded = false;
    if (!cparams.embeddings_nextn_dev) {
        return true;
    }
    // Undoes whatever was built so far and switches to host extraction, so no half-made state
    // remains whichever step failed.
    auto fail = [&](const char * why) {
        TARN_LOG_WARN("%s: %s, extracting the h_nextn rows to host memory\n", tag, why);
        h_nextn_dev = nullptr;
        h_nextn_buf.reset();
        h_nextn_ctx.reset();
        cparams.embeddings_nextn_dev = false;
        return false;
    };
    nabla_backend_dev_t dev = tarn_model_dev_output(model);
    nabla_backend_t backend = dev != nullptr ? backend_on(*this, dev) : nullptr;
    if (backend == nullptr) {
        return fail("no device backend for the model output");
    }
    nabla_init_params ip = {nabla_tensor_overhead() * 2, nullptr, true};
    h_nextn_ctx.reset(nabla_init(ip));
    if (!h_nextn_ctx) {
        return fail("failed to allocate the h_nextn device buffer");
    }
    // There is one row per batch token plus n_seq_max further rows. With n_batch = 512 and
    // n_seq_max = 4 the valid row indices are 0..515, the range h_nextn_range_ok checks against.
    struct nabla_tensor * t = nabla_new_tensor_2d(h_nextn_ctx.get(), NABLA_TYPE_F32, model->hparams.n_embd_out(),
                                                  (int64_t) cparams.n_batch + cparams.n_seq_max);
    nabla_set_name(t, "h_nextn_dev");
    h_nextn_buf.reset(nabla_backend_alloc_ctx_tensors_from_buft(h_nextn_ctx.get(), nabla_backend_dev_buffer_type(dev)));
    if (!h_nextn_buf) {
        return fail("failed to allocate the h_nextn device buffer");
    }
    // Events survive a rebuild and are created only if absent. Both are required, since the
    // producer event guards reads of the rows and the consumer event guards overwriting them.
    if (!h_nextn_ev_producer) {
        h_nextn_ev_producer.reset(nabla_backend_event_new(dev));
    }
    if (!h_nextn_ev_consumer) {
        h_nextn_ev_consumer.reset(nabla_backend_event_new(dev));
    }
    if (!h_nextn_ev_producer || !h_nextn_ev_consumer) {
        return fail("the device has no events");
    }
    // The tensor is published last: a non-null h_nextn_dev tells the other functions that buffer,
    // backend and events are all in place.
    h_nextn_dev = t;
    h_nextn_backend = backend;
    TARN_LOG_INFO("%s: %10s h_nextn buffer size = %8.2f MiB\n", tag, nabla_backend_buffer_name(h_nextn_buf.get()),
                  nabla_backend_buffer_get_size(h_nextn_buf.get()) / 1024.0 / 1024.0);
    return true;
}

// Rebuilds the device tensor that holds the captured layer inputs. It has to run again whenever
// the set of captured layers changes, since the width of a row depends on their number. If
// allocation fails, the device switch is turned off and output_reserve goes back to giving the
// layers host views.
void tarn_context::layer_inp_dev_alloc() {
    const char * tag = "layer_inp_dev_alloc";
    synchronize();
    layer_inp_dev = nullptr;
    layer_inp_buf.reset();
    layer_inp_ctx.reset();

    int32_t n_captured = 0;
    for (bool on : cparams.embd_layer_inp) {
        n_captured += on ? 1 : 0;
    }
    // With nothing to capture the old buffer stays released, but the switch keeps its value, so
    // enabling a layer later allocates it.
    if (!cparams.embd_layer_inp_dev || n_captured == 0) {
        return;
    }
    nabla_backend_dev_t dev = tarn_model_dev_output(model);
    // Unlike the next-n rows, this tensor may live in CPU memory when the model output has no
    // device. No backend is then looked up and no events are made.
    nabla_backend_buffer_type_t buft =
        dev != nullptr ? nabla_backend_dev_buffer_type(dev) : nabla_backend_cpu_buffer_type();
    nabla_init_params ip = {nabla_tensor_overhead() * 2, nullptr, true};
    layer_inp_ctx.reset(nabla_init(ip));
    if (layer_inp_ctx) {
        // Each batch token has one row with room for all captured layers: 3 layers of 4096 values
        // make a row of 12288.
        struct nabla_tensor * t = nabla_new_tensor_2d(layer_inp_ctx.get(), NABLA_TYPE_F32,
                                                      (int64_t) model->hparams.n_embd * n_captured, cparams.n_batch);
        nabla_set_name(t, "layer_inp_dev");
        layer_inp_buf.reset(nabla_backend_alloc_ctx_tensors_from_buft(layer_inp_ctx.get(), buft));
        if (layer_inp_buf) {
            layer_inp_dev = t;
        }
    }
    if (layer_inp_dev == nullptr) {
        TARN_LOG_WARN("%s: failed to allocate the layer input device buffer, using host copies\n", tag);
        layer_inp_buf.reset();
        layer_inp_ctx.reset();
        cparams.embd_layer_inp_dev = false;
        return;
    }
    TARN_LOG_INFO("%s: %10s layer input buffer size = %8.2f MiB (%d layers)\n", tag,
                  nabla_backend_buffer_name(layer_inp_buf.get()),
                  nabla_backend_buffer_get_size(layer_inp_buf.get()) / 1024.0 / 1024.0, n_captured);
    layer_inp_backend = dev != nullptr ? backend_on(*this, dev) : nullptr;
    if (layer_inp_backend != nullptr && !layer_inp_ev_producer && !layer_inp_ev_consumer) {
        nabla_backend_dev_t bdev = nabla_backend_get_device(layer_inp_backend);
        layer_inp_ev_producer.reset(nabla_backend_event_new(bdev));
        layer_inp_ev_consumer.reset(nabla_backend_event_new(bdev));
        layer_inp_consumer_recorded = false;
    }
}

// ---- public getters ----

float * tarn_get_embeddings(struct tarn_context * ctx) {
    // Waiting comes before reordering in the getters, because rows still being written must not be
    // moved. The result points into the context's own buffer and is null when no embeddings were
    // reserved.
    ctx->synchronize();
    ctx->output_reorder();
    return ctx->embd.data;
}

float * tarn_get_embeddings_ith(struct tarn_context * ctx, int32_t i) {
    ctx->synchronize();
    ctx->output_reorder();
    try {
        if (!ctx->embd.has_data()) {
            throw std::runtime_error("no embeddings");
        }
        const int64_t row = ctx->output_resolve_row(i);
        return ctx->embd.data + row * ctx->model->hparams.n_embd_out();
    } catch (const std::exception & err) {
        TARN_LOG_ERROR("%s: invalid embeddings id %d, reason: %s\n", "get_embeddings_ith", i, err.what());
        return nullptr;
    }
}

float * tarn_get_logits_ith(struct tarn_context * ctx, int32_t i) {
    ctx->synchronize();
    ctx->output_reorder();
    const int64_t n_vocab = n_vocab_of(*ctx);
    try {
        // Logits processed by a backend sampler take precedence over the raw ones. A row the
        // sampler left empty has count 0 and falls through to the raw logits.
        if (ctx->sampling.logits.has_data()) {
            const int64_t row = ctx->output_resolve_row(i);
            if ((size_t) row < ctx->sampling.logits_count.size() && ctx->sampling.logits_count[row] > 0) {
                return ctx->sampling.logits.data + row * n_vocab;
            }
        }
        if (!ctx->logits.has_data()) {
            throw std::runtime_error("no logits");
        }
        const int64_t row = ctx->output_resolve_row(i);
        return ctx->logits.data + row * n_vocab;
    } catch (const std::exception & err) {
        TARN_LOG_ERROR("%s: invalid logits id %d, reason: %s\n", "get_logits_ith", i, err.what());
        return nullptr;
    }
}

// These vectors are found by sequence id rather than by row, so no reordering is needed. An id
// without a stored vector gives null, and the memory belongs to the context.
float * tarn_get_embeddings_seq(struct tarn_context * ctx, tarn_seq_id seq_id) {
    ctx->synchronize();
    auto it = ctx->embd_seq.find(seq_id);
    return it == ctx->embd_seq.end() ? nullptr : it->second.data();
}

float * tarn_get_embeddings_layer_inp(struct tarn_context * ctx, int32_t lid) {
    ctx->synchronize();
    ctx->output_reorder();
    // A wrong layer id is treated as a programming error, not reported as null. The layer must
    // have been captured to host memory, as layers kept on the device have no view here.
    NABLA_ASSERT(lid >= 0 && (size_t) lid < ctx->embd_layer_inp.size() && ctx->embd_layer_inp[lid].has_data());
    return ctx->embd_layer_inp[lid].data;
}

float * tarn_get_embeddings_nextn(struct tarn_context * ctx) {
    ctx->synchronize();
    ctx->output_reorder();
    return ctx->embd_nextn.data;
}

float * tarn_get_embeddings_nextn_ith(struct tarn_context * ctx, int32_t i) {
    ctx->synchronize();
    ctx->output_reorder();
    const size_t n_embd_out = ctx->model->hparams.n_embd_out();
    try {
        if (!ctx->embd_nextn.has_data()) {
            throw std::runtime_error("no nextn embeddings");
        }
        // Masked rows follow the outputs, so the row map applies and negative indices work as in
        // the other getters.
        if (ctx->cparams.embeddings_nextn_masked) {
            return ctx->embd_nextn.data + ctx->output_resolve_row(i) * n_embd_out;
        }
        // Unmasked rows are indexed directly by batch position, and negative indices are refused.
        // The bound is the reserved capacity, n_batch rows, and not the number of tokens in the
        // last batch.
        const size_t rows = ctx->embd_nextn.size / n_embd_out;
        if (i < 0 || (size_t) i >= rows) {
            throw std::runtime_error(tarn_format("out of range [0, %zu)", rows));
        }
        return ctx->embd_nextn.data + (size_t) i * n_embd_out;
    } catch (const std::exception & err) {
        TARN_LOG_ERROR("%s: invalid nextn embeddings id %d, reason: %s\n", "get_embeddings_nextn_ith", i, err.what());
        return nullptr;
    }
}

namespace {

bool h_nextn_range_ok(const tarn_context & ctx, int32_t first, int32_t n) {
    // The sum is formed in 64 bits so that two large int32 values cannot wrap around and pass. An
    // empty range is accepted, even one starting right at the end.
    return ctx.h_nextn_dev != nullptr && first >= 0 && n >= 0 && (int64_t) first + n <= ctx.h_nextn_dev->ne[1];
}

}   // namespace

bool tarn_copy_h_nextn_rows(struct tarn_context * ctx, int32_t first, int32_t n, float * dst) {
    if (!h_nextn_range_ok(*ctx, first, n)) {
        return false;
    }
    // Waiting for the producer's event is enough to know the rows are written. Without a recorded
    // event, the whole context has to be synchronized.
    if (ctx->h_nextn_producer_recorded) {
        nabla_backend_event_synchronize(ctx->h_nextn_ev_producer.get());
    } else {
        ctx->synchronize();
    }
    const size_t row = ctx->h_nextn_dev->nb[1];
    nabla_backend_tensor_get(ctx->h_nextn_dev, dst, (size_t) first * row, (size_t) n * row);
    return true;
}

bool tarn_set_h_nextn_rows(struct tarn_context * ctx, int32_t first, int32_t n, const float * src) {
    if (!h_nextn_range_ok(*ctx, first, n)) {
        return false;
    }
    // Earlier work may still be reading the rows, so they are overwritten only once its event has
    // passed.
    if (ctx->h_nextn_consumer_recorded) {
        nabla_backend_event_synchronize(ctx->h_nextn_ev_consumer.get());
    }
    const size_t row = ctx->h_nextn_dev->nb[1];
    nabla_backend_tensor_set(ctx->h_nextn_dev, src, (size_t) first * row, (size_t) n * row);
    return true;
}

namespace {

// The sampling getters synchronize once per reservation.
void sampled_sync(tarn_context * ctx) {
    // output_reserve lowers this flag. Reordering stays outside the check because it costs almost
    // nothing once its lists are empty.
    if (!ctx->sampled_synced) {
        ctx->synchronize();
        ctx->sampled_synced = true;
    }
    ctx->output_reorder();
}

}   // namespace

// Returns -1 in three cases: no sampling output was reserved, the index is invalid, or the row
// still holds its initial filler.
tarn_token tarn_get_sampled_token_ith(struct tarn_context * ctx, int32_t i) {
    sampled_sync(ctx);
    if (ctx->sampling.sampled.data == nullptr) {
        return -1;
    }
    try {
        const int64_t row = ctx->output_resolve_row(i);
        NABLA_ASSERT(row < (int64_t) ctx->sampling.sampled.size);
        return ctx->sampling.sampled.data[row];
    } catch (const std::exception & err) {
        TARN_LOG_ERROR("%s: invalid backend sampled token id %d, reason: %s\n", "get_sampled_token_ith", i, err.what());
        return -1;
    }
}

// Null covers both a missing reservation and a row without probabilities; the number of valid
// entries comes from the matching count getter.
float * tarn_get_sampled_probs_ith(struct tarn_context * ctx, int32_t i) {
    sampled_sync(ctx);
    if (!ctx->sampling.probs.has_data()) {
        return nullptr;
    }
    try {
        const int64_t row = ctx->output_resolve_row(i);
        if ((size_t) row >= ctx->sampling.probs_count.size() || ctx->sampling.probs_count[row] == 0) {
            return nullptr;
        }
        return ctx->sampling.probs.data + row * n_vocab_of(*ctx);
    } catch (const std::exception & err) {
        TARN_LOG_ERROR("%s: invalid backend sampled probs id %d, reason: %s\n", "get_sampled_probs_ith", i, err.what());
        return nullptr;
    }
}

uint32_t tarn_get_sampled_probs_count_ith(struct tarn_context * ctx, int32_t i) {
    sampled_sync(ctx);
    if (!ctx->sampling.probs.has_data()) {
        return 0;
    }
    try {
        const int64_t row = ctx->output_resolve_row(i);
        return (size_t) row < ctx->sampling.probs_count.size() ? ctx->sampling.probs_count[row] : 0;
    } catch (const std::exception & err) {
        TARN_LOG_ERROR("%s: invalid backend sampled probs count id %d, reason: %s\n", "get_sampled_probs_count", i,
                       err.what());
        return 0;
    }
}

// Unlike tarn_get_logits_ith, this does not fall back to the raw logits: a row without sampler
// output gives null.
float * tarn_get_sampled_logits_ith(struct tarn_context * ctx, int32_t i) {
    sampled_sync(ctx);
    if (!ctx->sampling.logits.has_data()) {
        return nullptr;
    }
    try {
        const int64_t row = ctx->output_resolve_row(i);
        if ((size_t) row >= ctx->sampling.logits_count.size() || ctx->sampling.logits_count[row] == 0) {
            return nullptr;
        }
        return ctx->sampling.logits.data + row * n_vocab_of(*ctx);
    } catch (const std::exception & err) {
        TARN_LOG_ERROR("%s: invalid backend sampled logits id %d, reason: %s\n", "get_sampled_logits_ith", i,
                       err.what());
        return nullptr;
    }
}

uint32_t tarn_get_sampled_logits_count_ith(struct tarn_context * ctx, int32_t i) {
    sampled_sync(ctx);
    if (!ctx->sampling.logits.has_data()) {
        // Without sampler logits the count is the full vocabulary, which is the width of a raw
        // logits row.
        return (uint32_t) n_vocab_of(*ctx);
    }
    try {
        const int64_t row = ctx->output_resolve_row(i);
        return (size_t) row < ctx->sampling.logits_count.size() ? ctx->sampling.logits_count[row] : 0;
    } catch (const std::exception & err) {
        TARN_LOG_ERROR("%s: invalid backend sampled logits count id %d, reason: %s\n", "get_sampled_logits_count", i,
                       err.what());
        return 0;
    }
}

const tarn_token * tarn_get_sampled_candidates_ith(struct tarn_context * ctx, int32_t i) {
    sampled_sync(ctx);
    // A row's own candidate list is used when the sampler stored one. In all other cases,
    // including an invalid index, the caller gets the context-wide id list, and nothing is logged.
    if (ctx->sampling.candidates.data != nullptr) {
        try {
            const int64_t row = ctx->output_resolve_row(i);
            if ((size_t) row < ctx->sampling.candidates_count.size() && ctx->sampling.candidates_count[row] != 0) {
                return ctx->sampling.candidates.data + row * n_vocab_of(*ctx);
            }
        } catch (const std::exception &) {
            // the full list below
        }
    }
    return ctx->sampling_token_ids.data();
}
