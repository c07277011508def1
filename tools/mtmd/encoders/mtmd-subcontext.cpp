// Projector sub-contexts, graph-input setters, streaming and generation states, index builders.
#include "encoders/blocks/mtmd-subcontext.h"

#include "encoders/audio/mtmd-audio-inputs.h"
#include "speech/models/mtmd-gen-inputs.h"
#include "speech/models/mtmd-gen-outputs.h"
#include "mtmd-graph-factory.h"
#include "encoders/blocks/mtmd-graph-shape-check.h"
#include "encoders/audio/mtmd-graph-gemma4a.h"
#include "encoders/audio/mtmd-graph-lfm3a.h"
#include "encoders/audio/mtmd-graph-vibevoice.h"
#include "encoders/blocks/mtmd-graph.h"
#include "base/mtmd-log.h"
#include "encoders/audio/mtmd-nemotron-long-audio.h"
#include "encoders/vision/mtmd-vision-inputs.h"
#include "mtmd-warmup.h"
#include "speech/models/models.h"

#include "nabla-alloc.h"
#include "nabla-backend-reg.h"
#include "nabla-cpu.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <utility>

namespace {

// Makes a context that holds tensor headers only: no_alloc keeps data out of it, so its size is
// the header overhead times n_tensors and the caller must create no more tensors than it
// announced. alloc_cleared places the data afterwards in a backend buffer.
std::unique_ptr<nabla_context, mtmd_nabla_context_deleter> new_meta_context(size_t n_tensors) {
    nabla_init_params p = {};
    p.mem_size = n_tensors * nabla_tensor_overhead();
    p.mem_buffer = nullptr;
    p.no_alloc = true;
    return std::unique_ptr<nabla_context, mtmd_nabla_context_deleter>(nabla_init(p));
}

// One buffer on the backend for every tensor of ctx, cleared to zero; null when it cannot be had.
nabla_backend_buffer_holder alloc_cleared(nabla_context * ctx, nabla_backend_t backend) {
    // The holder owns the buffer. The clear matters because fresh backend memory has no defined
    // contents, and a state is read by the first graph before any graph has written to it.
    nabla_backend_buffer_holder buf(nabla_backend_alloc_ctx_tensors(ctx, backend));
    if (buf) {
        nabla_backend_buffer_clear(buf.get(), 0);
    }
    return buf;
}

// One F32 tensor [ne0, ne1] per slot, named prefix + slot name, all in one cleared buffer.
bool alloc_slot_tensors(nabla_backend_t backend, const char * prefix, const std::vector<mtmd_state_slot> & slots,
                        std::unique_ptr<nabla_context, mtmd_nabla_context_deleter> & ctx,
                        nabla_backend_buffer_holder & buf, std::vector<nabla_tensor *> & tensors) {
    // Tensors are appended in slot order, so tensors[i] belongs to slots[i]. The setters that
    // later copy a state into a graph pair the two by that index, so the order must not change.
    ctx = new_meta_context(slots.size());
    if (!ctx) {
        return false;
    }
    for (const mtmd_state_slot & s : slots) {
        nabla_tensor * t = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, s.ne0, s.ne1);
        nabla_format_name(t, "%s%s", prefix, s.name.c_str());
        tensors.push_back(t);
    }
    // One allocation covers the whole context, so every tensor has to exist before this call; one
    // created later would have no data.
    buf = alloc_cleared(ctx.get(), backend);
    return (bool) buf;
}

// The types whose encoder state is a list of named slots. PROJECTOR_TYPE_VOXTRAL_RT is absent
// because enc_state_init gives it a ring of keys and values instead. A type outside this list is
// refused there even if a test layout was set for it.
bool is_layout_encoder(int32_t type) {
    return type == PROJECTOR_TYPE_GEMMA4A || type == PROJECTOR_TYPE_VIBEVOICE_ASR || type == PROJECTOR_TYPE_LFM3A ||
           type == PROJECTOR_TYPE_MOSHI;
}

// The graph input "state_in_" + the slot name.
nabla_tensor * state_input(nabla_cgraph * gf, const mtmd_state_slot & slot) {
    // The prefix is a contract with the graphs: a slot "pos" is fed through the input
    // "state_in_pos". The lookup aborts if the graph has no such input, so a layout and a graph
    // that disagree stop at once.
    return find_input_tensor(gf, "state_in_" + slot.name);
}

}   // namespace

// Each stateful type's slots are those of its own graph and arrive with it; until a type has a
// layout here it has no state, and enc_state_init refuses to stream it.
namespace {

// A function-local static is built on first use, so the map is ready whatever the order in which
// other static objects are initialised.
std::map<int32_t, std::vector<mtmd_state_slot>> & test_enc_layouts() {
    static std::map<int32_t, std::vector<mtmd_state_slot>> layouts;
    return layouts;
}

}   // namespace

// Replaces the slots of one projector type, or removes the replacement when the list is empty,
// after which the type's own layout applies again.
void mtmd_enc_state_set_test_layout(int32_t proj_type, std::vector<mtmd_state_slot> slots) {
    if (slots.empty()) {
        test_enc_layouts().erase(proj_type);
    } else {
        test_enc_layouts()[proj_type] = std::move(slots);
    }
}

// A test layout wins over the switch. The result is a fresh list on each call, used both to
// allocate a state and to feed it, so the hyperparameters must give the same slots in the same
// order for as long as a state lives.
std::vector<mtmd_state_slot> mtmd_enc_state_layout(const mtmd_hparams & hparams, const mtmd_model & model) {
    const auto test = test_enc_layouts().find(model.proj_type);
    if (test != test_enc_layouts().end()) {
        return test->second;
    }
    switch (model.proj_type) {
        case PROJECTOR_TYPE_VIBEVOICE_ASR: return vibevoice_state_layout(hparams, model);
        case PROJECTOR_TYPE_GEMMA4A: return gemma4a_state_layout(hparams, model);
        case PROJECTOR_TYPE_LFM3A: return lfm3a_state_layout(hparams, model);
        case PROJECTOR_TYPE_MOSHI: return mtmd_state_layout_moshi(hparams, model);
        default: return {};
    }
}

// Some types share a layout function. An empty list is a valid answer here: mtmd_gen_state_new
// then makes a state that carries only the random generator.
std::vector<mtmd_state_slot> mtmd_gen_state_layout(const mtmd_hparams & hparams, const mtmd_model & model) {
    switch (model.proj_type) {
        case PROJECTOR_TYPE_QWEN3TTS_GEN:
        case PROJECTOR_TYPE_FISH_S2_GEN: return mtmd_state_layout_code2wav(hparams, model);
        case PROJECTOR_TYPE_LFM3A_GEN: return mtmd_state_layout_lfm3a_gen(hparams, model);
        case PROJECTOR_TYPE_ZONOS3_GEN: return mtmd_state_layout_zonos3_gen(hparams, model);
        case PROJECTOR_TYPE_VOXCPM2_GEN: return mtmd_state_layout_voxcpm2_vae(hparams, model);
        case PROJECTOR_TYPE_POCKETTTS_GEN:
        case PROJECTOR_TYPE_MOSHI_GEN: return mtmd_state_layout_pockettts_gen(hparams, model);
        case PROJECTOR_TYPE_DRAMA3_GEN: return mtmd_state_layout_drama3_gen(hparams, model);
        default: return {};
    }
}

// Frees the buffer before the context whose tensor headers refer to it, whatever order the members
// are declared in.
mtmd_subctx_enc_state::~mtmd_subctx_enc_state() {
    buf.reset();
    ctx.reset();
}

mtmd_subctx_gen_state::~mtmd_subctx_gen_state() {
    buf.reset();
    ctx.reset();
}

// Allocates one zeroed tensor per slot. On failure the half-built state is freed by its unique_ptr
// and the caller gets null; the log carries the name of the member function that callers use.
std::unique_ptr<mtmd_subctx_enc_state> mtmd_enc_state_new(nabla_backend_t backend,
                                                          const std::vector<mtmd_state_slot> & slots) {
    auto state = std::make_unique<mtmd_subctx_enc_state>();
    if (!alloc_slot_tensors(backend, "enc_state_", slots, state->ctx, state->buf, state->tensors)) {
        MTMD_LOG_ERROR("%s: failed to allocate the encoder state\n", "enc_state_init");
        return nullptr;
    }
    return state;
}

std::unique_ptr<mtmd_subctx_gen_state> mtmd_gen_state_new(nabla_backend_t backend, uint32_t seed,
                                                          const std::vector<mtmd_state_slot> & slots) {
    auto state = std::make_unique<mtmd_subctx_gen_state>();
    // A fixed seed makes the sampling sequence repeatable; the value MTMD_GEN_SEED_RANDOM is
    // swapped for one drawn from the system's random source. Seeding comes first so that a state
    // without slots gets it too.
    state->rng.seed(seed == MTMD_GEN_SEED_RANDOM ? std::random_device{}() : seed);
    // Without slots there is nothing to allocate, so the state is complete with its tensors vector
    // empty. Code that reads a slot must test for that, as encode does before it reads slot 0.
    if (slots.empty()) {
        return state;
    }
    if (!alloc_slot_tensors(backend, "gen_state_", slots, state->ctx, state->buf, state->tensors)) {
        MTMD_LOG_ERROR("%s: failed to allocate the gen state\n", "gen_state_init");
        return nullptr;
    }
    return state;
}

// Builds one of two kinds of streaming state: a ring of per-layer keys and values for a windowed
// PROJECTOR_TYPE_VOXTRAL_RT, or named slots for the types in is_layout_encoder. Everything else,
// including a listed type whose layout is empty, ends in the error and null.
std::unique_ptr<mtmd_subctx_enc_state> mtmd_subctx::enc_state_init(int32_t n_frames_max) {
    const char * func = "enc_state_init";
    const mtmd_hparams & hp = model->hparams;
    if (model->proj_type == PROJECTOR_TYPE_VOXTRAL_RT && hp.attn_window_size > 0) {
        // the ring must also hold the window of frames before a step
        const int64_t n_slots = (int64_t) n_frames_max + hp.attn_window_size;
        // The sum is taken in 64 bits so that an oversized request is caught here instead of
        // wrapping. With n_frames_max 100 and a window of 750 the ring gets 850 slots.
        if (n_frames_max <= 0 || n_slots > std::numeric_limits<int32_t>::max()) {
            MTMD_LOG_ERROR("%s: invalid n_frames_max %d\n", func, n_frames_max);
            return nullptr;
        }
        auto state = std::make_unique<mtmd_subctx_enc_state>();
        state->n_slots = (int32_t) n_slots;
        state->cell_pos.assign((size_t) n_slots, -1);
        // Two headers per layer, one for keys and one for values. The max keeps a negative layer
        // count from turning into a huge size_t.
        state->ctx = new_meta_context(2 * (size_t) std::max(hp.n_layer, 0));
        // The head width is head_dim when given, else the embedding split over the heads: n_embd
        // 1024 with n_head 16 gives 64. It is 0 when neither is known, and the assertion below
        // then stops the process.
        const int64_t d = hp.head_dim > 0 ? hp.head_dim : (hp.n_head > 0 ? hp.n_embd / hp.n_head : 0);
        NABLA_ASSERT(d > 0 && hp.n_head_kv > 0);
        if (state->ctx) {
            for (int il = 0; il < hp.n_layer; ++il) {
                // Each row is one ring slot and holds all key/value heads of one frame side by
                // side, so a width of 64 with 16 such heads makes rows of 1024 half-precision
                // values.
                nabla_tensor * k = nabla_new_tensor_2d(state->ctx.get(), NABLA_TYPE_F16, d * hp.n_head_kv, n_slots);
                nabla_format_name(k, "enc_state_k_%d", il);
                nabla_tensor * v = nabla_new_tensor_2d(state->ctx.get(), NABLA_TYPE_F16, d * hp.n_head_kv, n_slots);
                nabla_format_name(v, "enc_state_v_%d", il);
                state->k.push_back(k);
                state->v.push_back(v);
            }
            state->buf = alloc_cleared(state->ctx.get(), backends->backend);
        }
        // One test covers both failures: when the context could not be made, the allocation was
        // skipped and buf is still null.
        if (!state->buf) {
            MTMD_LOG_ERROR("%s: failed to allocate the encoder state\n", func);
            return nullptr;
        }
        MTMD_LOG_INFO("%s: encoder state: %d slots, %.2f MiB\n", func, state->n_slots,
                      (double) nabla_backend_buffer_get_size(state->buf.get()) / (1024.0 * 1024.0));
        return state;
    }
    if (is_layout_encoder(model->proj_type)) {
        // An empty layout is not an error in itself; it falls through to the refusal at the end.
        const std::vector<mtmd_state_slot> slots = mtmd_enc_state_layout(hp, *model);
        if (!slots.empty()) {
            return mtmd_enc_state_new(backends->backend, slots);
        }
    }
    MTMD_LOG_ERROR("%s: the encoder does not support streaming input\n", func);
    return nullptr;
}

// The layout comes from the same function that set_gen_state_inputs uses for the model, which is
// what keeps tensor and slot indices in step.
std::unique_ptr<mtmd_subctx_gen_state> mtmd_subctx::gen_state_init(uint32_t seed) {
    return mtmd_gen_state_new(backends->backend, seed, mtmd_gen_state_layout(model->hparams, *model));
}

//
// Graph-input setters
//

nabla_tensor * find_input_tensor(nabla_cgraph * gf, const std::string & name) {
    // Aborts instead of returning null, because a missing name means that the graph and its setter
    // disagree and the compute would run over an input nobody filled.
    nabla_tensor * cur = nabla_graph_get_tensor(gf, name.c_str());
    if (cur == nullptr) {
        NABLA_ABORT("Failed to get tensor %s", name.c_str());
    }
    // a view of an input is fed where it lies in its source (a state read in place by a window)
    const nabla_tensor * owner = cur->view_src != nullptr ? cur->view_src : cur;
    // Rejects a name that matches an intermediate node: its memory belongs to the compute, which
    // would overwrite whatever is written there beforehand.
    if (!(owner->flags & NABLA_TENSOR_FLAG_INPUT)) {
        NABLA_ABORT("Tensor %s is not an input tensor", name.c_str());
    }
    return cur;
}

// The assertion texts name the agreement that failed; keep their spelling.
// clang-format off
void set_input_f32(nabla_cgraph * gf, const std::string & name, const std::vector<float> & values) {
    // The write takes its length from the tensor, not from the vector, so type and element count
    // must agree first; a shorter vector would be read past its end. Only the total count is
    // compared, so the values must already lie in the tensor's order, ne[0] fastest.
    nabla_tensor * cur = find_input_tensor(gf, name);
    NABLA_ASSERT(cur->type == NABLA_TYPE_F32);
    NABLA_ASSERT(nabla_nelements(cur) == (int64_t)values.size());
    nabla_backend_tensor_set(cur, values.data(), 0, nabla_nbytes(cur));
}

void set_input_i32(nabla_cgraph * gf, const std::string & name, const std::vector<int32_t> & values) {
    nabla_tensor * cur = find_input_tensor(gf, name);
    NABLA_ASSERT(cur->type == NABLA_TYPE_I32);
    NABLA_ASSERT(nabla_nelements(cur) == (int64_t)values.size());
    nabla_backend_tensor_set(cur, values.data(), 0, nabla_nbytes(cur));
}

// Writes a dense mask given as floats into mask input i, whichever of the two float types the
// graph chose for it. Other types abort, since the bytes would be misread.
void set_input_mask(nabla_cgraph * gf, const std::vector<float> & values, int i) {
    nabla_tensor * cur = find_input_tensor(gf, mask_input_name(i));
    NABLA_ASSERT(nabla_nelements(cur) == (int64_t)values.size());
    if (cur->type == NABLA_TYPE_F16) {
        // The copy is sized in elements and not in bytes: 1024 mask values take 4096 bytes as
        // floats but 2048 in the tensor. Negative infinity stays infinite in half precision, so
        // blocked cells remain blocked.
        std::vector<nabla_fp16_t> half(values.size());
        nabla_fp32_to_fp16_row(values.data(), half.data(), (int64_t)values.size());
        nabla_backend_tensor_set(cur, half.data(), 0, nabla_nbytes(cur));
    } else if (cur->type == NABLA_TYPE_F32) {
        nabla_backend_tensor_set(cur, values.data(), 0, nabla_nbytes(cur));
    } else {
        NABLA_ABORT("Unsupported mask type %s of tensor %s", nabla_type_name(cur->type), cur->name);
    }
}
// clang-format on

namespace {

// Opens the half-open column range [first, second) and blocks the rest, after clamping it to the
// row. With 8 columns, (-2, 3) opens columns 0 to 2. An inverted span such as (5, 2) gives lo 5
// and hi 5, so the whole row is blocked.
template <typename T> void fill_span_row(T * row, int64_t n_cols, std::pair<int64_t, int64_t> span, T open, T blocked) {
    const int64_t lo = std::min(std::max<int64_t>(span.first, 0), n_cols);
    const int64_t hi = std::min(std::max(span.second, lo), n_cols);
    std::fill(row, row + lo, blocked);
    std::fill(row + lo, row + hi, open);
    std::fill(row + hi, row + n_cols, blocked);
}

// Every row of the mask through `row_of`, which gives the memory of row r (or a staging row that
// `done` then writes out).
template <typename T, typename RowFn, typename DoneFn>
void fill_span_rows(const mtmd_mask_spans & rows, int64_t n_cols, T open, T blocked, RowFn row_of, DoneFn done) {
    // The two callbacks let one loop serve both ways of writing. Each row is handed to `done`
    // before the next is asked for, so `row_of` may return the same memory every time.
    for (size_t r = 0; r < rows.size(); ++r) {
        T * row = row_of((int64_t) r);
        fill_span_row(row, n_cols, rows[r], open, blocked);
        done((int64_t) r, row);
    }
}

// Expands one span per row into the tensor without building the full dense mask in memory: in
// place when the CPU can address the tensor, otherwise row by row through a staging row.
template <typename T> void write_span_mask(nabla_tensor * cur, const mtmd_mask_spans & rows, T open, T blocked) {
    const int64_t n_cols = cur->ne[0];
    const size_t row_bytes = (size_t) n_cols * sizeof(T);
    // All three conditions are needed for the direct path: the tensor must have a buffer, the CPU
    // must be able to address it, and the rows must be packed so that row r starts at base + r *
    // n_cols.
    if (cur->buffer != nullptr && nabla_backend_buffer_is_host(cur->buffer) && nabla_is_contiguous(cur)) {
        T * base = (T *) cur->data;
        fill_span_rows(
            rows, n_cols, open, blocked, [&](int64_t r) { return base + r * n_cols; }, [](int64_t, T *) {});
        return;
    }
    // A single staging row is enough because each one is uploaded, at byte offset r * row_bytes,
    // before it is refilled.
    std::vector<T> staging((size_t) n_cols);
    fill_span_rows(
        rows, n_cols, open, blocked, [&](int64_t) { return staging.data(); },
        [&](int64_t r, T * row) { nabla_backend_tensor_set(cur, row, (size_t) r * row_bytes, row_bytes); });
}

}   // namespace

// The sparse counterpart of set_input_mask. The spans run through the dimensions above the columns
// in memory order, so a mask of shape [64, 64, 2, 1] needs 128 of them: the 64 rows of the first
// slab, then those of the second.
void set_input_mask_spans(nabla_cgraph * gf, const mtmd_mask_spans & rows, int i, float blocked) {
    nabla_tensor * cur = find_input_tensor(gf, mask_input_name(i));
    NABLA_ASSERT(cur->ne[1] * cur->ne[2] * cur->ne[3] == (int64_t) rows.size());
    // Both fill values are converted once up front, so the row loop stores finished half-precision
    // numbers.
    if (cur->type == NABLA_TYPE_F16) {
        write_span_mask<nabla_fp16_t>(cur, rows, nabla_fp32_to_fp16(0.0f), nabla_fp32_to_fp16(blocked));
    } else if (cur->type == NABLA_TYPE_F32) {
        write_span_mask<float>(cur, rows, 0.0f, blocked);
    } else {
        NABLA_ABORT("Unsupported mask type %s of tensor %s", nabla_type_name(cur->type), cur->name);
    }
}

// Gives the same mask as a dense row-major vector, open cells 0 and the others `blocked`, in the
// form set_input_mask takes. It shares fill_span_row with the direct writer, so the clamping rules
// are identical.
std::vector<float> mask_from_spans(const mtmd_mask_spans & rows, int64_t n_cols, float blocked) {
    std::vector<float> out(rows.size() * (size_t) std::max<int64_t>(n_cols, 0));
    for (size_t r = 0; r < rows.size(); ++r) {
        fill_span_row(out.data() + r * (size_t) n_cols, n_cols, rows[r], 0.0f, blocked);
    }
    return out;
}

// The first mask has no number: index 0 gives "attn_mask" and index 1 gives "attn_mask_1". Graphs
// must name their mask inputs by this rule, as both mask setters look them up through it.
std::string mask_input_name(int i) { return i == 0 ? std::string("attn_mask") : "attn_mask_" + std::to_string(i); }

// Fills an index input with 0, 1, 2 and so on up to its own length. The tensor is looked up here
// only for its size; set_input_i32 then checks its type and writes it.
void set_input_arange(nabla_cgraph * gf, const std::string & name) {
    nabla_tensor * cur = find_input_tensor(gf, name);
    std::vector<int32_t> values((size_t) nabla_nelements(cur));
    for (size_t k = 0; k < values.size(); ++k) {
        values[k] = (int32_t) k;
    }
    set_input_i32(gf, name, values);
}

// Repeats idx until the tensor is full, for instance {0, 1, 2} into six elements as {0, 1, 2, 0,
// 1, 2}. The length must be a whole multiple of idx, otherwise the last memcpy would run past the
// vector; an empty idx would make the division and the loop meaningless.
void set_input_tiled(nabla_cgraph * gf, const std::string & name, const std::vector<int32_t> & idx) {
    nabla_tensor * t = nabla_graph_get_tensor(gf, name.c_str());
    NABLA_ASSERT(t);
    NABLA_ASSERT(t->type == NABLA_TYPE_I32);
    NABLA_ASSERT(!idx.empty());
    NABLA_ASSERT(nabla_nelements(t) % (int64_t) idx.size() == 0);
    std::vector<int32_t> values((size_t) nabla_nelements(t));
    for (size_t k = 0; k < values.size(); k += idx.size()) {
        memcpy(values.data() + k, idx.data(), idx.size() * sizeof(int32_t));
    }
    nabla_backend_tensor_set(t, values.data(), 0, nabla_nbytes(t));
}

// Builds one row per relative distance, from n - 1 down to -(n - 1), so n = 3 gives five rows for
// 2, 1, 0, -1, -2. Sines sit in the even columns and cosines in the odd ones; the middle row,
// distance 0, is therefore 0 and 1 alternating.
void set_rel_pos_sinusoids(nabla_cgraph * gf, const std::string & name, int n) {
    NABLA_ASSERT(n >= 1);
    constexpr int width = 512;
    const int rows = 2 * n - 1;
    std::vector<float> table((size_t) rows * width);
    for (int k = 0; k < rows; ++k) {
        const double p = (double) ((n - 1) - k);
        float * row = table.data() + (size_t) k * width;
        for (int i = 0; i < width / 2; ++i) {
            // The frequency is 10000 to the power -2i/512: 1 for i = 0 and 0.01 for i = 128. It is
            // computed in double and narrowed only when stored, which keeps the error small at
            // large distances.
            const double omega = std::exp(-2.0 * i * std::log(10000.0) / width);
            row[2 * i] = (float) std::sin(p * omega);
            row[2 * i + 1] = (float) std::cos(p * omega);
        }
    }
    set_input_f32(gf, name, table);
}

// Feeds a streamed chunk of n frames: absolute positions, and a mask whose columns are window - 1
// earlier frames followed by the chunk itself. With start 1, n 2 and window 3 there are four
// columns for positions -1, 0, 1 and 2; row 0 opens 0 and 1, row 1 opens 0, 1 and 2.
void set_stream_pos_and_mask(nabla_cgraph * gf, int32_t start, int32_t n, int32_t window) {
    NABLA_ASSERT(n >= 1 && window >= 1 && start >= 0);
    std::vector<int32_t> pos((size_t) n);
    for (int32_t r = 0; r < n; ++r) {
        pos[(size_t) r] = start + r;
    }
    set_input_i32(gf, "positions", pos);

    // column c stands for the absolute position start - window + 1 + c
    const int64_t cols = (int64_t) n + window - 1;
    // The mask starts fully blocked and the loop opens the allowed cells. Row r covers columns r
    // to r + window - 1; the last of these is the frame itself, at position start + r, so no frame
    // sees a later one.
    std::vector<float> mask((size_t) (n * cols), -INFINITY);
    for (int64_t r = 0; r < n; ++r) {
        for (int64_t c = r; c < r + window; ++c) {
            // Early in a stream the window reaches back before position 0. Those columns stand for
            // no frame and stay blocked, so the content of the cache there has no influence.
            if ((int64_t) start - window + 1 + c >= 0) {
                mask[(size_t) (r * cols + c)] = 0.0f;
            }
        }
    }
    set_input_mask(gf, mask, 0);
}

// Fills the positions and the causal, windowed mask of a speaker reference. The number of
// positions is read from the graph, and max_samples only bounds it, because the mask grows with
// the square of that number.
void set_speaker_ref_inputs(nabla_cgraph * gf, const mtmd_model & model, int64_t max_samples) {
    const int64_t n_pos = nabla_nelements(find_input_tensor(gf, "inp_pos"));
    NABLA_ASSERT(n_pos > 0);
    std::vector<int32_t> pos((size_t) n_pos);
    for (int64_t k = 0; k < n_pos; ++k) {
        pos[(size_t) k] = (int32_t) k;
    }
    set_input_i32(gf, "inp_pos", pos);

    int64_t stride = 1;
    for (const int32_t s : model.hparams.codec_strides) {
        // Testing the product before each multiplication keeps it within 64 bits, as both factors
        // are then below 2^31. A zero stride would lead to a division by zero further down.
        NABLA_ASSERT(s > 0 && stride <= std::numeric_limits<int32_t>::max());
        stride *= s;
    }
    // Rounds up, so a partly filled last hop still counts. With strides 8, 6, 5 and 4 the product
    // is 960: 240000 samples allow 250 positions and 240001 allow 251.
    const int64_t max_pos = (max_samples + stride - 1) / stride;
    NABLA_ASSERT(n_pos <= max_pos && "speaker reference too long for a dense mask");

    const int64_t w = model.hparams.codec_context;
    std::vector<float> mask((size_t) (n_pos * n_pos), -INFINITY);
    // Position r sees itself and up to w - 1 positions before it. With w = 3, row 5 opens columns
    // 3, 4 and 5, and row 0 opens only column 0.
    for (int64_t r = 0; r < n_pos; ++r) {
        for (int64_t c = std::max<int64_t>(0, r - w + 1); c <= r; ++c) {
            mask[(size_t) (r * n_pos + c)] = 0.0f;
        }
    }
    set_input_mask(gf, mask, 0);
}

// Copies a stream's stored state into the graph's inputs and returns the stream position, which
// callers need for positions and masks. The position must be slot 0, named "pos". Without a stream
// the inputs are zeroed and the position is 0, so a one-shot encode runs like the first step of a
// stream.
int32_t set_enc_state_inputs(nabla_cgraph * gf, const mtmd_encode_params & params,
                             const std::vector<mtmd_state_slot> & state_slots) {
    NABLA_ASSERT(!state_slots.empty() && state_slots[0].name == "pos");
    if (params.enc_state == nullptr) {
        for (const mtmd_state_slot & s : state_slots) {
            nabla_tensor * t = state_input(gf, s);
            // The zeros have to be written each time, because the memory given to the graph may
            // still hold values of an earlier one.
            nabla_backend_tensor_memset(t, 0, 0, nabla_nbytes(t));
        }
        return 0;
    }
    const std::vector<nabla_tensor *> & slots = params.enc_state->tensors;
    // Slots and tensors are paired by index alone, so a differing count means the state was made
    // from another layout and the copies would go to the wrong inputs.
    NABLA_ASSERT(slots.size() == state_slots.size());
    NABLA_ASSERT(slots[0]->type == NABLA_TYPE_F32 && nabla_nelements(slots[0]) == 1);
    // The position is stored as a float because alloc_slot_tensors makes every slot F32. Whole
    // numbers are exact in that type up to 16777216.
    float pos = 0.0f;
    nabla_backend_tensor_get(slots[0], &pos, 0, sizeof(pos));
    // a frame count the graph wrote; one outside int32 would make the conversion undefined
    NABLA_ASSERT(pos >= 0.0f && pos < 2147483648.0f);
    // The graph gets copies. The stored slots are brought up to date by write_back_enc_state,
    // which encode calls only after a successful compute.
    for (size_t i = 0; i < state_slots.size(); ++i) {
        nabla_backend_tensor_copy(slots[i], state_input(gf, state_slots[i]));
    }
    return (int32_t) pos;
}

// Derives the layout from the model again instead of keeping it in the state; it is the list
// enc_state_init allocated from, so the indices match.
int32_t set_enc_state_inputs(nabla_cgraph * gf, const mtmd_encode_params & params, const mtmd_model & model) {
    return set_enc_state_inputs(gf, params, mtmd_enc_state_layout(model.hparams, model));
}

// The generation counterpart of set_enc_state_inputs. It has no zeroing path: a missing state is a
// caller error, which encode rejects beforehand for the stages that need one.
void set_gen_state_inputs(nabla_cgraph * gf, const mtmd_encode_params & params,
                          const std::vector<mtmd_state_slot> & state_slots) {
    NABLA_ASSERT(params.gen_state != nullptr);
    const std::vector<nabla_tensor *> & slots = params.gen_state->tensors;
    for (size_t i = 0; i < state_slots.size(); ++i) {
        // tower slots feed the codebook-tower graph, not this one; they keep their index
        if (state_slots[i].tower) {
            continue;
        }
        // Checked per index and not by comparing counts, since only the slots that are copied need
        // a tensor. A skipped slot still uses up its number: in a layout of pos, a tower slot and
        // a cache, the cache is tensor 2.
        NABLA_ASSERT(i < slots.size());
        nabla_backend_tensor_copy(slots[i], state_input(gf, state_slots[i]));
    }
}

void set_gen_state_inputs(nabla_cgraph * gf, const mtmd_encode_params & params, const mtmd_model & model) {
    set_gen_state_inputs(gf, params, mtmd_gen_state_layout(model.hparams, model));
}

// Gathers "out_ref_code_0", "out_ref_code_1" and so on until a number is missing, so the graph
// must number them without gaps. The result is interleaved by frame: groups {1, 2, 3} and {7, 8,
// 9} become {1, 7, 2, 8, 3, 9}, and the return value is 3, the number of frames.
int32_t read_ref_codes(nabla_cgraph * gf, std::vector<int32_t> & out) {
    std::vector<std::vector<int32_t>> groups;
    for (int i = 0;; ++i) {
        const std::string name = "out_ref_code_" + std::to_string(i);
        nabla_tensor * t = nabla_graph_get_tensor(gf, name.c_str());
        if (t == nullptr) {
            break;
        }
        NABLA_ASSERT(t->type == NABLA_TYPE_I32);
        std::vector<int32_t> g((size_t) nabla_nelements(t));
        nabla_backend_tensor_get(t, g.data(), 0, g.size() * sizeof(int32_t));
        groups.push_back(std::move(g));
    }
    NABLA_ASSERT(!groups.empty());
    const size_t n_frames = groups[0].size();
    const size_t n_groups = groups.size();
    for (const std::vector<int32_t> & g : groups) {
        // The interleaving below uses one frame index for every group, so a shorter group would be
        // read past its end.
        NABLA_ASSERT(g.size() == n_frames);
    }
    out.resize(n_frames * n_groups);
    for (size_t f = 0; f < n_frames; ++f) {
        for (size_t g = 0; g < n_groups; ++g) {
            out[f * n_groups + g] = groups[g][f];
        }
    }
    return (int32_t) n_frames;
}

bool copy_stays_on_backend(const nabla_tensor * src, const nabla_tensor * dst) {
    // the backend copy needs one layout on both sides, strides included
    return src->type == dst->type && nabla_are_same_shape(src, dst) && nabla_is_contiguous(src) &&
           nabla_are_same_stride(src, dst);
}

// Moves the bytes unchanged from one tensor to another of the same byte size, directly where the
// layouts agree and through host memory otherwise. Nothing is converted, so tensors of different
// types need the same meaning byte for byte.
void copy_tensor_data(nabla_tensor * src, nabla_tensor * dst) {
    NABLA_ASSERT(nabla_nbytes(src) == nabla_nbytes(dst));
    if (copy_stays_on_backend(src, dst)) {
        nabla_backend_tensor_copy(src, dst);
        return;
    }
    // This detour serves pairs that differ in shape only, such as [512, 2] into [1024], which the
    // backend copy does not accept.
    std::vector<uint8_t> bytes(nabla_nbytes(src));
    nabla_backend_tensor_get(src, bytes.data(), 0, bytes.size());
    nabla_backend_tensor_set(dst, bytes.data(), 0, bytes.size());
}

//
// Index builders
//

std::vector<int32_t> window_partition_index(int32_t a, int32_t w) {
    // Lists the cells of an a x a grid window by window, for w x w windows. With a = 4 and w = 2
    // the list starts 0, 1, 4, 5 for the first window and goes on with 2, 3, 6, 7 for the one to
    // its right. The side must be a multiple of w, or the windows would not cover the grid.
    NABLA_ASSERT(a >= 0 && w > 0 && a % w == 0);
    const int32_t n = a / w;
    std::vector<int32_t> idx((size_t) a * a);
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j) {
            for (int32_t r = 0; r < w; ++r) {
                for (int32_t t = 0; t < w; ++t) {
                    // On the left, windows before this one take w * w entries each, then come the
                    // row and column inside the window. On the right is the same cell's row-major
                    // number in the full grid.
                    idx[(size_t) (i * n + j) * w * w + (size_t) r * w + t] = (i * w + r) * a + j * w + t;
                }
            }
        }
    }
    return idx;
}

// Undoes window_partition_index: picking rows by one list and then by the other restores the
// original order. For a = 4 and w = 2 the forward list has 4 at place 2, so the inverse has 2 at
// place 4.
std::vector<int32_t> window_partition_inverse(int32_t a, int32_t w) {
    const std::vector<int32_t> perm = window_partition_index(a, w);
    std::vector<int32_t> inv(perm.size());
    for (size_t k = 0; k < perm.size(); ++k) {
        inv[(size_t) perm[k]] = (int32_t) k;
    }
    return inv;
}

// Picks one cell out of each 2 x 2 block; bit 1 of `bits` selects the lower row and bit 0 the
// right column. With a = 4 and bits = 2 the result is 4, 6, 12, 14. If a is odd, the last row and
// column are left out.
std::vector<int32_t> downsample_index_2x2(int32_t a, int32_t bits) {
    NABLA_ASSERT(a >= 0);
    const int32_t d = a / 2;
    const int32_t dy = (bits >> 1) & 1;
    const int32_t dx = bits & 1;
    std::vector<int32_t> idx((size_t) d * d);
    for (int32_t r = 0; r < d; ++r) {
        for (int32_t c = 0; c < d; ++c) {
            idx[(size_t) r * d + c] = (2 * r + dy) * a + 2 * c + dx;
        }
    }
    return idx;
}

// The rectangular form of the same pick, with the source row length given apart from the output
// width. With dy 0, dx 1, one row, two columns and stride 6 it gives 1 and 3.
std::vector<int32_t> merger_ds_index(int32_t dy, int32_t dx, int32_t rows, int32_t cols, int32_t stride) {
    NABLA_ASSERT(rows >= 0 && cols >= 0);
    std::vector<int32_t> idx((size_t) rows * cols);
    for (int32_t r = 0; r < rows; ++r) {
        for (int32_t c = 0; c < cols; ++c) {
            idx[(size_t) r * cols + c] = (2 * r + dy) * stride + 2 * c + dx;
        }
    }
    return idx;
}

// Rounds the rows up to an even number and adds one column per row, then pads by 2 when that is
// needed to make padding plus grid a multiple of 4. For 4 columns and 2 rows the grid is 2 x 5 =
// 10, the pad is 2 and the total is 14 plus extra; with 3 rows it is 4 x 5 = 20 without a pad, so
// 22 plus extra.
mtmd_grid_layout grid_layout_size(int32_t cols, int32_t rows, int32_t extra) {
    mtmd_grid_layout g;
    g.rows_even = rows + (rows & 1);
    g.cols_ext = cols + 1;
    g.pad = ((int64_t) g.cols_ext * (g.rows_even / 2)) % 2 != 0 ? 2 : 0;
    g.total = g.pad + g.rows_even * g.cols_ext + extra + 2;
    return g;
}

//
// Sub-context
//

namespace {

// Projector types whose graphs read no input beside the raw one; the others have inputs of their
// own, which encode does not fill and refuses rather than compute over.
bool raw_input_only(int32_t type) {
    // Unlisted types get false, so a new projector type is refused by set_type_inputs until it is
    // listed here or has a setter. Listing one whose graph has further inputs would let the
    // compute run on values nobody wrote.
    switch (type) {
        case PROJECTOR_TYPE_INKLING:
        case PROJECTOR_TYPE_GEMMA3:
        case PROJECTOR_TYPE_GEMMA3NV:
        case PROJECTOR_TYPE_GEMMA4UA:
        case PROJECTOR_TYPE_PHI4:
        case PROJECTOR_TYPE_IDEFICS3:
        case PROJECTOR_TYPE_ULTRAVOX:
        case PROJECTOR_TYPE_INTERNVL:
        case PROJECTOR_TYPE_QWEN2A:
        case PROJECTOR_TYPE_QWEN3A:
        case PROJECTOR_TYPE_GLMA:
        case PROJECTOR_TYPE_HIGGS_AUDIO:
        case PROJECTOR_TYPE_VOXTRAL:
        case PROJECTOR_TYPE_MERALION:
        case PROJECTOR_TYPE_MUSICFLAMINGO:
        case PROJECTOR_TYPE_LFM2:
        case PROJECTOR_TYPE_D1OMNI_V:
        case PROJECTOR_TYPE_COGVLM:
        case PROJECTOR_TYPE_JANUS_PRO:
        case PROJECTOR_TYPE_YASA2:
        case PROJECTOR_TYPE_NEMOTRON_V2_VL:
        case PROJECTOR_TYPE_NEMOTRON_OMNI:
        case PROJECTOR_TYPE_QWEN3TTS_SPKENC:
        case PROJECTOR_TYPE_ZONOS3_SPKENC:
        case PROJECTOR_TYPE_VOXCPM2_SPKENC:
        case PROJECTOR_TYPE_FISH_S2_SPKENC:
        case PROJECTOR_TYPE_COHERE2V:
        case PROJECTOR_TYPE_MUSE_SPARK_AUDIO: return true;
        default: return false;
    }
}

// The graph is built for the first entry and the pixel copy strides by its size, so an image of
// another size, or whose values do not fill its size, would be read out of bounds. Placeholders
// pass here and raise when their pixels are read.
bool batch_of_one_size(const mtmd_image_f32_batch & imgs) {
    const char * func = "encode";
    // Audio entries are not compared with each other: set_raw_input insists on a single entry
    // wherever it writes one.
    if (imgs.is_audio) {
        return true;
    }
    const int32_t nx = imgs.entries[0].nx();
    const int32_t ny = imgs.entries[0].ny();
    const int n = (int) imgs.entries.size();
    // The loop includes entry 0, which trivially matches its own size but still has its sign and
    // its value count checked.
    for (int k = 0; k < n; ++k) {
        const mtmd_image_f32 & e = imgs.entries[(size_t) k];
        if (e.nx() != nx || e.ny() != ny || nx < 0 || ny < 0) {
            MTMD_LOG_ERROR("%s: image %d/%d is %d x %d, the batch is %d x %d\n", func, k + 1, n, e.nx(), e.ny(), nx,
                           ny);
            return false;
        }
        // Three interleaved values per pixel, so an image of 224 x 224 must hold 150528. The
        // product is formed in size_t to keep large images from overflowing 32 bits.
        if (!e.buf.empty() && e.buf.size() != (size_t) nx * (size_t) ny * 3) {
            MTMD_LOG_ERROR("%s: image %d/%d holds %zu values, not %d x %d x 3\n", func, k + 1, n, e.buf.size(), nx, ny);
            return false;
        }
    }
    return true;
}

// The raw pixels (channel planes, entry after entry) or the single feature matrix into "inp_raw".
void set_raw_input(nabla_cgraph * gf, const mtmd_encode_params & params) {
    const char * func = "encode";
    const mtmd_image_f32_batch & imgs = *params.imgs;
    if (imgs.is_audio) {
        // These three stages, and graphs without an "inp_raw" tensor, take nothing from the batch
        // here. The test comes before the assertions, so such a request is not held to their
        // limits on the entry.
        const int32_t gp = params.gen_process;
        if (gp == MTMD_SUBCTX_GEN_PROCESS_GEN_WAV || gp == MTMD_SUBCTX_GEN_PROCESS_MEL ||
            gp == MTMD_SUBCTX_GEN_PROCESS_VOCODER || nabla_graph_get_tensor(gf, "inp_raw") == nullptr) {
            return;
        }
        // The entry is one matrix of nx steps by ny bins, written as it lies in memory. There is
        // no batch dimension, hence exactly one entry.
        NABLA_ASSERT(imgs.entries.size() == 1);
        const mtmd_image_f32 & e = imgs.entries[0];
        const std::vector<float> & buf = e.data();
        const int64_t n_step = e.nx();
        const int64_t n_mel = e.ny();
        // clang-format off
        NABLA_ASSERT((size_t)n_step * n_mel == buf.size());
        // clang-format on
        set_input_f32(gf, "inp_raw", buf);
        return;
    }
    const int32_t nx = imgs.entries[0].nx();
    const int32_t ny = imgs.entries[0].ny();
    const size_t plane = (size_t) nx * (size_t) ny;
    const int n = (int) imgs.entries.size();
    std::vector<float> inp(plane * 3 * imgs.entries.size());
    for (int k = 0; k < n; ++k) {
        MTMD_LOG_DEBUG("%s: copying image %d/%d to input buffer (nx=%d, ny=%d)\n", func, k + 1, n, nx, ny);
        const std::vector<float> & data = imgs.entries[(size_t) k].data();
        float * base = inp.data() + plane * 3 * (size_t) k;
        // Turns interleaved pixels into three planes per image. In a 2 x 2 image the plane size is
        // 4, so pixel 1, with its values at 3, 4 and 5, goes to places 1, 5 and 9.
        for (size_t p = 0; p < plane; ++p) {
            base[p] = data[p * 3];
            base[plane + p] = data[p * 3 + 1];
            base[2 * plane + p] = data[p * 3 + 2];
        }
    }
    set_input_f32(gf, "inp_raw", inp);
}

// The inputs beside the raw one, by projector type; false (an error is logged) for a type whose
// inputs encode does not fill, rather than computing over unfilled inputs.
bool set_type_inputs(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params & params) {
    const mtmd_image_f32_batch & imgs = *params.imgs;
    const int32_t type = model.proj_type;
    // A type outside the enumerated range, or one of these two, means a wrongly loaded model and
    // not a bad request, so it aborts instead of returning false.
    if (type < 0 || type > PROJECTOR_TYPE_INKLING2V || type == PROJECTOR_TYPE_GEMMA3NA ||
        type == PROJECTOR_TYPE_QWEN25O) {
        NABLA_ABORT("Unknown projector type");
    }
    // Generation types pass without anything being written here; encode calls
    // set_gen_request_inputs directly afterwards, and that fills their inputs.
    if (raw_input_only(type) || mtmd_gen_inputs_type(type)) {
        return true;
    }
    if (imgs.is_audio && mtmd_audio_inputs_type(type)) {
        return set_audio_inputs(gf, model, params);
    }
    // The first entry is enough for the vision inputs, because batch_of_one_size has already made
    // sure that all images of the batch have its size.
    if (!imgs.is_audio && set_vision_inputs(gf, model, imgs.entries[0])) {
        return true;
    }
    MTMD_LOG_ERROR("%s: the graph inputs of projector type %d are not supported\n", "encode", (int) type);
    return false;
}

// The inputs of a generation graph taken from the request; false (an error is logged) when the
// request lacks one. True for a graph that is not a generation graph of these types.
bool set_gen_request_inputs(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params & params) {
    return !mtmd_gen_inputs_type(model.proj_type) || mtmd_set_gen_inputs(gf, model, params);
}

// The named outputs of a generation graph into the request's vectors.
void read_gen_outputs(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params & params) {
    // a reference-code encoder hands out one code group per quantizer, frame-major once read, and,
    // in a generator, the rows its backbone reads for those frames
    if (params.out_codes != nullptr && nabla_graph_get_tensor(gf, "out_ref_code_0") != nullptr) {
        // read_ref_codes asserts that at least one group exists, so the presence of group 0 is
        // tested first. A graph without codes leaves the request's vector untouched.
        read_ref_codes(gf, *params.out_codes);
    }
    // The rows are optional on both sides: they are read only when the caller passed a vector and
    // the graph has the tensor.
    if (params.out_code_embd != nullptr) {
        if (const nabla_tensor * t = nabla_graph_get_tensor(gf, "out_ref_rows")) {
            NABLA_ASSERT(t->type == NABLA_TYPE_F32 && nabla_is_contiguous(t));
            params.out_code_embd->resize((size_t) nabla_nelements(t));
            nabla_backend_tensor_get(t, params.out_code_embd->data(), 0, nabla_nbytes(t));
        }
    }
    // Here the tensor is not optional: for this type a graph without "out_audio" fails the
    // assertion. The read copies one flat block, so the tensor must be contiguous.
    if (model.proj_type == PROJECTOR_TYPE_SOPRANO && params.out_audio != nullptr) {
        const nabla_tensor * t = nabla_graph_get_tensor(gf, "out_audio");
        NABLA_ASSERT(t != nullptr && t->type == NABLA_TYPE_F32 && nabla_is_contiguous(t));
        params.out_audio->resize((size_t) nabla_nelements(t));
        nabla_backend_tensor_get(t, params.out_audio->data(), 0, nabla_nbytes(t));
    }
    // This stage has no use without a destination, so a missing out_spectrum is an assertion
    // failure and not a skipped output.
    if (model.proj_type == PROJECTOR_TYPE_CHATTERBOX && params.gen_process == MTMD_SUBCTX_GEN_PROCESS_VOCODER) {
        const nabla_tensor * sp = nabla_graph_get_tensor(gf, "out_spec");
        std::vector<float> * spectrum = params.out_spectrum;
        NABLA_ASSERT(sp != nullptr && spectrum);
        NABLA_ASSERT(sp->type == NABLA_TYPE_F32 && nabla_is_contiguous(sp));
        spectrum->resize((size_t) nabla_nelements(sp));
        nabla_backend_tensor_get(sp, spectrum->data(), 0, nabla_nbytes(sp));
    }
    if (model.proj_type == PROJECTOR_TYPE_KOKORO && params.kokoro_stage != nullptr) {
        // The request itself lists which tensors it wants, each name with the vector that receives
        // it. A name the graph does not have is a caller error and stops the process.
        for (const auto & o : params.kokoro_stage->outputs) {
            const nabla_tensor * t = nabla_graph_get_tensor(gf, o.first.c_str());
            NABLA_ASSERT(t != nullptr && t->type == NABLA_TYPE_F32 && nabla_is_contiguous(t));
            o.second->resize((size_t) nabla_nelements(t));
            nabla_backend_tensor_get(t, o.second->data(), 0, nabla_nbytes(t));
        }
    }
}

// The output node logged, and written to the file MTMD_DEBUG_EMBEDDINGS names when it is not "1".
void dump_embeddings(const nabla_tensor * embd) {
    const int64_t ne0 = embd->ne[0];
    const int64_t ne1 = embd->ne[1];
    std::vector<float> v((size_t) nabla_nelements(embd));
    nabla_backend_tensor_get(embd, v.data(), 0, v.size() * sizeof(float));
    MTMD_LOG_INFO("\n=== MTMD_DEBUG_EMBEDDINGS ===\n");
    MTMD_LOG_INFO("Shape: [%lld, %lld]\n", (long long) ne0, (long long) ne1);
    const char * path = std::getenv("MTMD_DEBUG_EMBEDDINGS");
    if (path != nullptr && std::strcmp(path, "1") != 0) {
        // If the file cannot be opened, the dump goes on with the log alone; a debugging aid must
        // not make an encode fail.
        FILE * f = std::fopen(path, "wb");
        if (f != nullptr) {
            // The file starts with two 32-bit integers, token count then width, followed by the
            // floats in the machine's byte order. Ten tokens of width 1024 give the header 10,
            // 1024 and 40960 bytes of data.
            const int32_t head[2] = {(int32_t) ne1, (int32_t) ne0};
            std::fwrite(head, sizeof(int32_t), 2, f);
            std::fwrite(v.data(), sizeof(float), v.size(), f);
            std::fclose(f);
        }
    }
    // Everything below reads v[0] or divides by the count, so an empty output stops here, after
    // the file was written.
    if (v.empty()) {
        return;
    }
    MTMD_LOG_INFO("Token 0 (first 16 values): ");
    for (int64_t i = 0; i < std::min<int64_t>(ne0, 16); ++i) {
        MTMD_LOG_INFO("%.6f ", v[(size_t) i]);
    }
    MTMD_LOG_INFO("\n");
    // With 16 values or fewer the line above has already shown the whole token.
    if (ne0 >= 17) {
        MTMD_LOG_INFO("Token 0 (last 16 values):  ");
        for (int64_t i = ne0 - 16; i < ne0; ++i) {
            MTMD_LOG_INFO("%.6f ", v[(size_t) i]);
        }
        MTMD_LOG_INFO("\n");
    }
    float sum = 0.0f;
    float sum_sq = 0.0f;
    float lo = v[0];
    float hi = v[0];
    for (const float x : v) {
        sum += x;
        sum_sq += x * x;
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    const float count = (float) v.size();
    const float mean = sum / count;
    // Rounding can push the difference slightly below zero when all values are nearly equal; the
    // max keeps the square root from giving NaN.
    const float std_dev = std::sqrt(std::max(0.0f, sum_sq / count - mean * mean));
    MTMD_LOG_INFO("Stats: mean=%.6f, std=%.6f, min=%.6f, max=%.6f, sum=%.6f\n", mean, std_dev, lo, hi, sum);
    MTMD_LOG_INFO("=== END MTMD_DEBUG_EMBEDDINGS ===\n\n");
}

}   // namespace

// Sets up the metadata buffer and the flags first, because the steps after them already use the
// object: a builder is made from *this to ask about batch sizes, and the optional warmup runs on
// it. Model and backends are kept as plain pointers, so both must outlive the sub-context.
mtmd_subctx::mtmd_subctx(mtmd_model & model_ref, mtmd_backends & backends_ref, const mtmd_subctx_params & params) :
    model(&model_ref), backends(&backends_ref) {
    max_nodes = model_ref.max_graph_nodes;
    NABLA_ASSERT(max_nodes > 0);
    // Room for the headers of max_nodes tensors plus the graph structure itself. Graphs are laid
    // out in this buffer, so the node limit has to be known before the first one is built.
    buf_compute_meta.resize((size_t) max_nodes * nabla_tensor_overhead() +
                            nabla_graph_overhead_custom((size_t) max_nodes, false));
    flash_attn_type = params.flash_attn_type;
    // The value -1 asks for an automatic choice and is kept only if the model allows one;
    // otherwise it becomes 0. An explicit setting passes through unchanged.
    if (flash_attn_type == -1 && !model_ref.flash_attn_auto) {
        flash_attn_type = 0;
    }
    warmed_up = false;
    batch_unlimited = false;
    // Read once for each sub-context, so setting the variable later does not switch the dump on
    // for one that already exists.
    debug_embeddings = std::getenv("MTMD_DEBUG_EMBEDDINGS") != nullptr;
    if (debug_embeddings) {
        // an operator's switch, read from the environment only; said once per process
        static std::atomic<bool> told{false};
        // exchange sets the flag and returns its old value in one step, so the message appears
        // once even when several threads create sub-contexts together.
        if (!told.exchange(true)) {
            MTMD_LOG_INFO("%s: MTMD_DEBUG_EMBEDDINGS is set: every encode logs its output embeddings\n", "mtmd_subctx");
        }
    }
    const mtmd_image_f32_batch batch = get_dummy_batch(*this);
    // The builder is created only to answer this question and is dropped without building a graph.
    // Audio generators keep false, so encode holds them to the model's merge limit.
    if (model_ref.modality != MTMD_MODALITY_GEN_AUDIO) {
        batch_unlimited = mtmd_build_graph(*this, batch, nullptr)->supports_any_batch_size();
    }
    // When warmup is not requested, warmed_up is still false and the first encode does the work
    // with its own batch instead of the dummy one.
    if (params.warmup) {
        warmup(*this, batch);
    }
}

// Encodes with default parameters apart from threads, images and destination. For the types that
// go straight to encode, `out` must already have its final size: an empty vector gets nothing but
// a warning, and any other wrong size aborts.
bool mtmd_subctx::encode_simple(int32_t n_threads, mtmd_image_f32_batch & batch, std::vector<float> & out) {
    mtmd_encode_params params;
    params.n_threads = n_threads;
    params.imgs = &batch;
    params.out_embd = &out;
    if (model->proj_type == PROJECTOR_TYPE_NEMOTRON_TRANSCRIBE) {
        // a recording of any length goes through windows carrying the speaker context
        return nemotron_transcribe_encode_long(*this, *model, &params);
    }
    return encode(params);
}

// Runs one request: checks, build, allocation, inputs, compute, then outputs and state. What a
// request can get wrong returns false with a log line; a disagreement between graph and code, such
// as a wrong token count, aborts. The persistent states are written back last, so a call that
// fails earlier does not reach that step.
bool mtmd_subctx::encode(const mtmd_encode_params & params) {
    const char * func = "encode";
    NABLA_ASSERT(params.imgs != nullptr && !params.imgs->entries.empty());
    const mtmd_image_f32_batch & imgs = *params.imgs;
    const int n = (int) imgs.entries.size();
    const int32_t max_batch = mtmd_model_max_merge_batch(*model);
    if (!batch_unlimited && n > max_batch) {
        MTMD_LOG_ERROR("%s: batch size %d exceeds maximum supported batch/temporal-merge size %d\n", func, n,
                       max_batch);
        return false;
    }
    if (!batch_of_one_size(imgs)) {
        return false;
    }
    // a builder refuses a batch it cannot lay out by throwing: that request fails, the process goes on
    try {
        // Runs before this request's graph is built, and inside the try because the warmup gets
        // the caller's batch, which a builder may refuse.
        if (!warmed_up) {
            warmup(*this, imgs);
        }
    } catch (const std::exception & e) {
        MTMD_LOG_ERROR("%s: %s\n", func, e.what());
        return false;
    }

    const int32_t gp = params.gen_process;
    // Rejected here as a normal failure; later on, set_gen_state_inputs and the write-back at the
    // end rely on the pointer and no longer report its absence.
    if ((gp == MTMD_SUBCTX_GEN_PROCESS_STEP || gp == MTMD_SUBCTX_GEN_PROCESS_GEN_WAV ||
         gp == MTMD_SUBCTX_GEN_PROCESS_MEL) &&
        params.gen_state == nullptr) {
        MTMD_LOG_ERROR("%s: audio gen requires a gen state\n", func);
        return false;
    }
    if (model->proj_type == PROJECTOR_TYPE_DRAMA3_GEN && gp == MTMD_SUBCTX_GEN_PROCESS_STEP &&
        !params.gen_state->tensors.empty()) {
        // the stream position of the slot "pos"; a NaN is refused like a position past the tower
        float pos = 0.0f;
        nabla_backend_tensor_get(params.gen_state->tensors[0], &pos, 0, sizeof(pos));
        // Position 4095 still passes and 4096 is refused, before any graph is built. Writing the
        // test as a negated "less than" is what makes it catch NaN.
        if (!(pos < 4096.0f)) {
            MTMD_LOG_ERROR("%s: the codebook tower holds at most %d rows\n", func, 4096);
            return false;
        }
    }

    nabla_backend_sched_t sched = backends->sched;
    // Drops the assignments of the previous graph; the scheduler has to be cleared before it can
    // allocate a new one.
    nabla_backend_sched_reset(sched);
    nabla_cgraph * gf = nullptr;
    {
        // the graph's objects live in buf_compute_meta and outlive the builder
        try {
            std::unique_ptr<mtmd_graph> builder = mtmd_build_graph(*this, imgs, &params);
            gf = mtmd_graph_build_checked(*builder, *model);
        } catch (const std::exception & e) {
            MTMD_LOG_ERROR("%s: %s\n", func, e.what());
            return false;
        }
    }
    // Takes the graph's last node as the embedding, so a builder whose result is requested through
    // out_embd must add that node last. A null value skips the token check and the copy.
    nabla_tensor * embd = params.out_embd ? nabla_graph_node(gf, -1) : nullptr;
    if (!nabla_backend_sched_alloc_graph(sched, gf)) {
        MTMD_LOG_ERROR("%s: failed to allocate compute graph\n", func);
        return false;
    }
    // Inputs can be written only after the allocation above, since before it the tensors have no
    // memory behind them.
    set_raw_input(gf, params);
    // Both setters run before the compute, so an unsupported type or a request lacking an input
    // leaves without anything having been calculated.
    if (!set_type_inputs(gf, *model, params) || !set_gen_request_inputs(gf, *model, params)) {
        return false;
    }
    // the graph writes the step's cells of the state's ring while it computes
    const mtmd_ring_cells_backup ring_backup = mtmd_ring_cells_save(*model, params);

    // The thread setter is specific to the CPU backend and is fetched by name from its registry.
    // If the device, the registry or the function is absent, the pointer is null and the thread
    // count stays as it was.
    nabla_backend_dev_t cpu_dev = nabla_backend_get_device(backends->backend_cpu);
    nabla_backend_reg_t cpu_reg = cpu_dev ? nabla_backend_dev_backend_reg(cpu_dev) : nullptr;
    auto * set_n_threads =
        cpu_reg
            ? (nabla_backend_set_n_threads_t) nabla_backend_reg_get_proc_address(cpu_reg, "nabla_backend_set_n_threads")
            : nullptr;
    if (set_n_threads != nullptr) {
        set_n_threads(backends->backend_cpu, params.n_threads);
    }

    const nabla_status status = nabla_backend_sched_graph_compute(sched, gf);
    if (status != NABLA_STATUS_SUCCESS) {
        MTMD_LOG_ERROR("%s: nabla_backend_sched_graph_compute failed with error %d\n", func, (int) status);
        // A failed compute may already have overwritten some ring cells, so the saved ones are put
        // back and the stream can go on from its previous step.
        mtmd_ring_cells_restore(params, ring_backup);
        return false;
    }
    read_gen_outputs(gf, *model, params);
    // This branch and the next return directly, so the embedding check and the state write-backs
    // below do not run for these two stages. The named outputs were already read just above.
    if (model->proj_type == PROJECTOR_TYPE_CHATTERBOX && gp == MTMD_SUBCTX_GEN_PROCESS_REF_ENCODE) {
        return mtmd_gen_read_chatterbox_ref_codes(gf, *model, params);
    }
    if (model->proj_type == PROJECTOR_TYPE_CHATTERBOX && gp == MTMD_SUBCTX_GEN_PROCESS_MEL) {
        return vocode_chatterbox(&params, gf);
    }
    if (model->modality == MTMD_MODALITY_GEN_AUDIO) {
        mtmd_gen_read_generic_outputs(gf, *model, params);
    }

    if (embd != nullptr) {
        // The count is worked out from the first entry and compared with the graph's second
        // dimension. Callers size their buffers by this number, so a mismatch is fatal.
        const int32_t expected = mtmd_model_n_output_tokens(*model, imgs.entries[0]);
        if (embd->ne[1] != expected) {
            MTMD_LOG_ERROR("%s: expected output %d tokens, got %d\n", func, expected, (int) embd->ne[1]);
            NABLA_ABORT("Invalid number of output tokens");
        }
        MTMD_LOG_DEBUG("%s: output embedding shape [%d, %d, %d]\n", func, (int) embd->ne[0], (int) embd->ne[1],
                       (int) embd->ne[2]);
        // read back whole, as floats, from one block
        NABLA_ASSERT(embd->type == NABLA_TYPE_F32 && nabla_is_contiguous(embd));
        std::vector<float> & out = *params.out_embd;
        // An empty vector is tolerated: the graph has run and the call still succeeds, only the
        // copy is left out.
        if (out.empty()) {
            MTMD_LOG_WARN("%s: output buffer is empty, skipping copy\n", func);
        } else {
            // The read below writes as many bytes as the tensor has, so a smaller vector would be
            // overrun.
            if (out.size() != (size_t) nabla_nelements(embd)) {
                MTMD_LOG_ERROR("%s: output buffer has %zu elements but expected %zu\n", func, out.size(),
                               (size_t) nabla_nelements(embd));
                NABLA_ABORT("Output buffer size mismatch");
            }
            nabla_backend_tensor_get(embd, out.data(), 0, nabla_nbytes(embd));
        }
        if (debug_embeddings) {
            dump_embeddings(embd);
        }
    }
    // Reached only after a successful compute and after the outputs were read, so a stream moves
    // forward only for steps that were delivered.
    write_back_enc_state(gf, *model, params);
    // gen_state cannot be null here, as this stage was refused without one at the top. The layout
    // comes from the function that allocated the state, so the slots line up.
    if (gp == MTMD_SUBCTX_GEN_PROCESS_GEN_WAV && model->modality == MTMD_MODALITY_GEN_AUDIO) {
        mtmd_gen_write_back_state(gf, mtmd_gen_state_layout(model->hparams, *model), *params.gen_state);
    }
    return true;
}
