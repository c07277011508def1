// The attention KV cache: construction (streams, per-layer tensors, buffers, rotation matrices),
// placement of micro-batches into cells, the sequence bookkeeping behind the memory interface,
// and the views, store nodes and derived counts the graph builders read.
#include "tarn-kv-cache.h"

#include "loader/tarn-arch.h"
#include "base/tarn-impl.h"
#include "loader/tarn-model-hadamard.h"
#include "loader/tarn-model.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

const char * const TAG = "tarn_kv_cache";

// Rounds up to a multiple of 256: 1 gives 256, 256 stays 256, 257 gives 512. Zero stays 0, so
// callers that need at least one block apply their own minimum of 256.
uint32_t pad_256(uint32_t n) { return (n + 255) / 256 * 256; }

// An unset variable and text without a leading number both read as 0, so a setting cannot tell
// "absent" from "0".
int32_t env_int(const char * name) {
    const char * v = std::getenv(name);
    return v != nullptr ? std::atoi(v) : 0;
}

double mib(size_t bytes) { return (double) bytes / 1024.0 / 1024.0; }

// Tensor contexts of the cache, one per buffer type, ordered by the buffer type's name.
struct buft_name_less {
    // Comparing names rather than pointers keeps the allocation order independent of addresses.
    // Two buffer types with equal names count as one key and share a context.
    bool operator()(nabla_backend_buffer_type_t a, nabla_backend_buffer_type_t b) const {
        return strcmp(nabla_backend_buft_name(a), nabla_backend_buft_name(b)) < 0;
    }
};

}   // namespace

// Tells whether a token at position p1 may no longer attend to a cell at position p0. find_slot
// uses the same test to decide which occupied cells can be reused, so a change here affects both
// masking and placement.
bool is_masked_swa(uint32_t n_swa, tarn_swa_type swa_type, tarn_pos p0, tarn_pos p1) {
    switch (swa_type) {
        // The window includes p1 itself: with n_swa = 4 and p1 = 10, position 6 is masked (10 - 6
        // = 4) and position 7 is still visible.
        case TARN_SWA_TYPE_STANDARD: return p1 - p0 >= (int32_t) n_swa;
        // Masks what lies before the start of p1's chunk: with n_swa = 4 and p1 = 10 the chunk
        // starts at 10 / 4 * 4 = 8, so 7 is masked and 8 is visible.
        case TARN_SWA_TYPE_CHUNKED:
            // A chunk size of 0 has no chunks to cut: nothing is masked rather than dividing by zero.
            return n_swa != 0 && (uint32_t) p0 < ((uint32_t) p1 / n_swa) * n_swa;
        // Half the window lies on each side, rounded down: n_swa = 5 gives h = 2, so p1 = 10 sees
        // positions 8 to 12. Later positions can be masked here as well as earlier ones.
        case TARN_SWA_TYPE_SYMMETRIC: {
            const int32_t h = (int32_t) n_swa / 2;
            return p1 - p0 < -h || p1 - p0 > h;
        }
        default: return false;
    }
}

// ---- construction ----

tarn_kv_cache::tarn_kv_cache(const tarn_model & model, bool no_alloc, const tarn_hparams & hparams, nabla_type type_k,
                             nabla_type type_v, bool v_trans, bool offload, bool unified, uint32_t kv_size,
                             uint32_t n_seq_max, uint32_t n_swa, tarn_swa_type swa_type, tarn_kv_cache * shared_source,
                             const layer_filter_cb & layer_filter, const layer_reuse_cb & layer_reuse,
                             const layer_share_cb & layer_share, const char * name_prefix, bool shift_rope_alt) :
    model(model),
    hparams(hparams), v_trans(v_trans), n_seq_max(n_seq_max), n_stream(unified ? 1 : n_seq_max), n_swa(n_swa),
    shift_rope_alt(shift_rope_alt), swa_type(swa_type), shared_source(shared_source),
    name_prefix(name_prefix != nullptr ? name_prefix : "") {
    // Both flags are set before the records reach tarn_alloc_memory_buffers. init_rotation also
    // reads the second one to decide whether there is storage to upload into.
    kv_buffers.no_alloc = no_alloc;
    rot_buffers.no_alloc = no_alloc;

    // A mirror holds the same cell vector as its source, so placements made by the source are
    // visible through both caches. The vector lives until the last of them lets go.
    if (shared_source == nullptr) {
        v_cells = std::make_shared<std::vector<tarn_kv_cells>>();
    } else {
        v_cells = shared_source->v_cells;
        const uint32_t src_size = shared_source->get_size();
        // Shared cells and shared tensors are addressed by the same cell index, so a mirror of
        // another size would disagree with its source about which rows exist.
        if (kv_size != src_size) {
            TARN_LOG_WARN("%s: kv_size = %u overridden to %u to match the shared source cache\n", TAG, kv_size,
                          src_size);
            kv_size = src_size;
        }
    }

    NABLA_ASSERT(n_stream == 1 || n_stream == n_seq_max);
    // One search position per stream: find_slot starts looking there, and apply_ubatch moves it
    // past the cells it filled.
    v_heads.assign(n_stream, 0);
    // A mirror resizes the shared cells too, which empties its source's bookkeeping.
    v_cells->resize(n_stream);
    for (auto & cells : *v_cells) {
        cells.resize(kv_size);
    }

    // With a single stream, each id below TARN_MAX_SEQ maps to stream 0. Otherwise only ids below
    // n_seq_max have an entry, each with its own stream, and get_cells and get_stream assert on
    // anything beyond.
    if (n_stream == 1) {
        seq_to_stream.assign(TARN_MAX_SEQ, 0);
    } else {
        seq_to_stream.resize(n_stream);
        for (uint32_t s = 0; s < n_stream; s++) {
            seq_to_stream[s] = s;
        }
    }

    const uint32_t n_layer_all = hparams.n_layer_all;
    const bool is_mla = hparams.is_mla();
    uint32_t n_embd_v_gqa_max = 0;
    if (n_layer_all > 0) {
        n_embd_v_gqa_max = hparams.n_embd_v_gqa_max();
        // With a transposed V, build_input_v_idxs makes one index list sized for the widest layer,
        // with no layer argument. Narrower layers therefore get tensors of that width too, and
        // cpy_v pads their values to match.
        if (v_trans && hparams.is_n_embd_v_gqa_variable()) {
            TARN_LOG_WARN(
                "%s: the V embeddings have different sizes across layers and FA is not enabled - padding V cache to "
                "%d\n",
                TAG, (int) n_embd_v_gqa_max);
        }
    }

    std::map<nabla_backend_buffer_type_t, tarn_nabla_context_ptr, buft_name_less> ctx_map;
    // Returns the context for a buffer type, creating it on first use, so that layers with the
    // same buffer type end up in one allocation. The contexts hold tensor descriptions only; the
    // data is allocated after the layer loops.
    auto ctx_for_buft = [&](nabla_backend_buffer_type_t buft) -> struct nabla_context * {
        auto it = ctx_map.find(buft);
        if (it != ctx_map.end()) {
            return it->second.get();
        }
        // Room for K and V of each layer plus one view of each per stream: 32 layers with 4
        // streams need 2 * (1 + 4) * 32 = 320 headers. Adding another tensor per layer means
        // raising this count.
        struct nabla_init_params params = {
            /*.mem_size =*/size_t(2u * (1 + n_stream) * std::max<uint32_t>(n_layer_all, 1)) * nabla_tensor_overhead(),
            /*.mem_buffer =*/nullptr,
            /*.no_alloc =*/true,
        };
        struct nabla_context * ctx = nabla_init(params);
        if (ctx == nullptr) {
            throw std::runtime_error("failed to create nabla context for kv cache");
        }
        // The map owns the context from here on, so an exception thrown later in the constructor
        // still frees it.
        ctx_map.emplace(buft, tarn_nabla_context_ptr(ctx));
        return ctx;
    };

    for (uint32_t il = 0; il < n_layer_all; il++) {
        // A layer skipped here or by the filter gets no record. Looking it up through layer_of
        // then throws, unless the reuse pass below maps it to another layer.
        if (!hparams.has_kv(il)) {
            TARN_LOG_DEBUG("%s: layer %3d: does not have KV cache\n", TAG, (int) il);
            continue;
        }
        if (layer_filter && !layer_filter((int32_t) il)) {
            TARN_LOG_DEBUG("%s: layer %3d: filtered\n", TAG, (int) il);
            continue;
        }
        // Sharing copies the source's record, tensor pointers and stream views included, so both
        // caches read and write the same K and V memory and nothing is allocated for this layer. A
        // negative answer from layer_share falls through to a layer of its own.
        if (layer_share && shared_source != nullptr) {
            const int32_t il_src = layer_share((int32_t) il);
            if (il_src >= 0) {
                const tarn_kv_cache_layer & src = shared_source->layer_of(il_src);
                TARN_LOG_WARN("%s: layer %3d: sharing with layer %d. k = %p, v = %p\n", TAG, (int) il, il_src,
                              src.k != nullptr ? src.k->data : nullptr, src.v != nullptr ? src.v->data : nullptr);
                tarn_kv_cache_layer copy = src;
                copy.il = il;
                // The copied pointers refer to matrices in the source's rotation buffers.
                // init_rotation gives this record its own when rotation is on, and null stands for
                // no rotation otherwise.
                copy.rot_k = nullptr;
                copy.rot_v = nullptr;
                map_layer_ids[(int32_t) il] = (int32_t) layers.size();
                layers.push_back(copy);
                continue;
            }
        }

        // The common head size has three states: 0 before any layer is seen, a positive size while
        // the layers agree, and -1 once they differ. Sizes 128, 128, 64 leave -1, and no later
        // layer changes that, since neither branch accepts a negative value.
        const int32_t head_k = (int32_t) hparams.n_embd_head_k(il);
        if (n_embd_head_k_all == 0) {
            n_embd_head_k_all = head_k;
        } else if (n_embd_head_k_all > 0 && n_embd_head_k_all != head_k) {
            n_embd_head_k_all = -1;
        }
        // These layers get no V tensor, so the common V head size stays 0, which later keeps V
        // rotation off.
        if (!is_mla) {
            const int32_t head_v = (int32_t) hparams.n_embd_head_v(il);
            if (n_embd_head_v_all == 0) {
                n_embd_head_v_all = head_v;
            } else if (n_embd_head_v_all > 0 && n_embd_head_v_all != head_v) {
                n_embd_head_v_all = -1;
            }
        }

        const uint32_t n_embd_k_gqa = hparams.n_embd_k_gqa(il);
        const uint32_t n_embd_v_gqa = v_trans ? n_embd_v_gqa_max : hparams.n_embd_v_gqa(il);

        nabla_backend_buffer_type_t buft = nullptr;
        const char * dev_name = "CPU";
        if (offload) {
            nabla_backend_dev_t dev = tarn_model_dev_layer(&model, (int) il);
            buft = nabla_backend_dev_buffer_type(dev);
            dev_name = nabla_backend_dev_name(dev);
        } else {
            buft = nabla_backend_cpu_buffer_type();
        }
        TARN_LOG_DEBUG("%s: layer %3d: dev = %s\n", TAG, (int) il, dev_name);

        struct nabla_context * ctx = ctx_for_buft(buft);

        tarn_kv_cache_layer rec;
        rec.il = il;
        // The shape is row width, cells, streams. One stream's cells form a contiguous block,
        // which the per-stream views and the offsets in get_k rely on.
        rec.k = nabla_new_tensor_3d(ctx, type_k, n_embd_k_gqa, kv_size, n_stream);
        nabla_format_name(rec.k, "cache_%sk_l%d", this->name_prefix.c_str(), (int) il);
        if (!is_mla) {
            rec.v = nabla_new_tensor_3d(ctx, type_v, n_embd_v_gqa, kv_size, n_stream);
            nabla_format_name(rec.v, "cache_%sv_l%d", this->name_prefix.c_str(), (int) il);
        }
        // A layer index beyond model.layers keeps the record's default scales instead of reading
        // past the vector.
        if (il < model.layers.size()) {
            rec.k_scale = model.layers[il].k_scale;
            rec.v_scale = model.layers[il].v_scale;
        }
        // One view per stream, starting at that stream's block. Layers without V push a null so
        // that both lists can be indexed by stream.
        for (uint32_t s = 0; s < n_stream; s++) {
            rec.k_stream.push_back(nabla_view_2d(ctx, rec.k, n_embd_k_gqa, kv_size, rec.k->nb[1], s * rec.k->nb[2]));
            rec.v_stream.push_back(
                rec.v != nullptr ? nabla_view_2d(ctx, rec.v, n_embd_v_gqa, kv_size, rec.v->nb[1], s * rec.v->nb[2])
                                 : nullptr);
        }
        // The size before the push is the index the record is about to take, so this line has to
        // stay ahead of push_back.
        map_layer_ids[(int32_t) il] = (int32_t) layers.size();
        layers.push_back(std::move(rec));
    }

    // Runs after the records exist, because a reused layer only gets a map entry pointing at
    // another layer's record. Both layers then use the same tensors. A target without a record
    // stops at the assertion.
    if (layer_reuse) {
        TARN_LOG_DEBUG("%s: reusing layers:\n", TAG);
        for (uint32_t il = 0; il < n_layer_all; il++) {
            const int32_t il_reuse = layer_reuse((int32_t) il);
            if (il_reuse < 0) {
                TARN_LOG_DEBUG("%s: - layer %3d: no reuse\n", TAG, (int) il);
                continue;
            }
            if (layer_filter && !layer_filter((int32_t) il)) {
                TARN_LOG_DEBUG("%s: - layer %3d: filtered\n", TAG, (int) il);
                continue;
            }
            NABLA_ASSERT(map_layer_ids.find(il_reuse) != map_layer_ids.end());
            map_layer_ids[(int32_t) il] = map_layer_ids[il_reuse];
            TARN_LOG_DEBUG("%s: - layer %3d: reuse layer %d, is_swa = %d\n", TAG, (int) il, il_reuse,
                           (int) hparams.is_swa(il));
        }
    }

    // Each context passes to its buffer pair; the ones not reached yet are freed by the map.
    for (auto & entry : ctx_map) {
        nabla_backend_buffer_t buf =
            tarn_alloc_memory_buffers(kv_buffers, entry.second.release(), entry.first, "kv cache");
        TARN_LOG_INFO("%s: %10s KV buffer size = %8.2f MiB\n", TAG, nabla_backend_buffer_name(buf),
                      mib(nabla_backend_buffer_get_size(buf)));
    }

    size_t size_k = 0;
    size_t size_v = 0;
    // The sum goes over records, so tensors shared from a source cache are counted although this
    // cache did not allocate them. Reused layers have no record and add nothing.
    for (const auto & rec : layers) {
        size_k += nabla_nbytes(rec.k);
        size_v += rec.v != nullptr ? nabla_nbytes(rec.v) : 0;
    }
    TARN_LOG_INFO("%s: size = %7.2f MiB (%6u cells, %3d layers, %2u/%u seqs), K (%s): %7.2f MiB, V (%s): %7.2f MiB\n",
                  TAG, mib(size_k + size_v), kv_size, (int) layers.size(), n_seq_max, n_stream, nabla_type_name(type_k),
                  mib(size_k), nabla_type_name(type_v), mib(size_v));

    // ---- rotation settings ----
    if (shared_source != nullptr) {
        // Shared rows hold data written under the source's rotation, so a mirror has to use the
        // same block sizes. Its own head sizes would not do: layers shared above skip the code
        // that collects them.
        n_rot_k = shared_source->n_rot_k;
        n_rot_v = shared_source->n_rot_v;
        n_embd_head_k_all = shared_source->n_embd_head_k_all;
        n_embd_head_v_all = shared_source->n_embd_head_v_all;
    } else {
        const char * cause = nullptr;
        if (!model.attn_rot) {
            cause = "tarn_model_set_attn_rot";
        } else if (env_int("TARN_ATTN_ROT_DISABLE") != 0) {
            cause = "TARN_ATTN_ROT_DISABLE";
        }
        if (cause != nullptr) {
            TARN_LOG_INFO("%s: attention rotation force disabled (%s)\n", TAG, cause);
        }
        const bool has_layer0 = n_layer_all > 0;
        // Rotation needs one head size across layers (both 0 and -1 fail the test), a quantized
        // type, and heads that split into blocks of 64.
        bool rot_k = cause == nullptr && n_embd_head_k_all > 0 && nabla_is_quantized(type_k) && has_layer0 &&
                     hparams.n_embd_head_k(0) % 64 == 0;
        // This case turns K rotation on regardless of the tests above, including the two ways of
        // disabling it and an unquantized type.
        if (model.is_dsa() && hparams.indexer_head_size == hparams.n_embd_head_k_full) {
            rot_k = true;
        }
        const bool rot_v = cause == nullptr && n_embd_head_v_all > 0 && nabla_is_quantized(type_v) && has_layer0 &&
                           hparams.n_embd_head_v(0) % 64 == 0;
        n_rot_k = 0;
        if (rot_k) {
            n_rot_k = 64;
            if (n_embd_head_k_all > 0 && n_embd_head_k_all % 128 == 0) {
                // Keeps the lowest set bit, the largest power of two that divides the head size:
                // 256 gives 256 and 384 gives 128. A size such as 192 is not a multiple of 128 and
                // keeps the 64 set above.
                n_rot_k = (uint32_t) (n_embd_head_k_all & -n_embd_head_k_all);
            }
        }
        n_rot_v = rot_v ? 64 : 0;
    }
    TARN_LOG_INFO("%s: n_rot_k = %u, n_embd_head_k_all = %d\n", TAG, n_rot_k, n_embd_head_k_all);
    TARN_LOG_INFO("%s: n_rot_v = %u, n_embd_head_v_all = %d\n", TAG, n_rot_v, n_embd_head_v_all);
    if (n_rot_k != 0 || n_rot_v != 0) {
        // Every block size in use gets its matrix even when the head sizes differ (a required key
        // rotation over mixed heads), so the upload below always finds one.
        const int64_t n_max =
            std::max<int64_t>({n_embd_head_k_all, n_embd_head_v_all, (int64_t) n_rot_k, (int64_t) n_rot_v});
        // Builds powers of two up to the limit: a head size of 384 gives 64, 128 and 256. Since
        // n_rot_k and n_rot_v are part of the maximum, a head size of -1 cannot end the loop too
        // early.
        for (int64_t n = 64; n <= n_max; n *= 2) {
            std::vector<float> m((size_t) (n * n));
            tarn_hadamard_matrix((uint32_t) n, m.data());
            rot_matrices[(uint64_t) n] = std::move(m);
        }
    }
    // Comes after the KV buffers are allocated, because it reads the buffer of each K and V
    // tensor, and after rot_matrices is filled, because it uploads from there.
    init_rotation();

    // Level 1 or more logs a summary per find_slot call. Level 2 adds the cell maps for caches
    // with a window, and higher levels add them for every cache.
    debug = env_int("TARN_KV_CACHE_DEBUG");
}

tarn_kv_cache::~tarn_kv_cache() = default;

// Creates one square matrix per layer for K and for V where their rotation is on, allocates them
// by buffer type, then fills them. The tensors are created first and written last because they
// have no storage until the allocation in between.
void tarn_kv_cache::init_rotation() {
    static const char * const RTAG = "init_rotation";
    if ((n_rot_k == 0 && n_rot_v == 0) || layers.empty()) {
        return;
    }
    std::map<nabla_backend_buffer_type_t, tarn_nabla_context_ptr> ctx_map;
    // Picks the context by the buffer type the K or V tensor already lives in, so a matrix is
    // allocated in the same kind of memory as the data it is applied to. For shared layers that is
    // the source's buffer.
    auto ctx_for = [&](struct nabla_tensor * t) {
        nabla_backend_buffer_type_t buft = nabla_backend_buffer_get_type(t->buffer);
        auto it = ctx_map.find(buft);
        if (it != ctx_map.end()) {
            return it->second.get();
        }
        // Two headers per record, one for each possible matrix.
        struct nabla_init_params params = {
            /*.mem_size =*/2 * layers.size() * nabla_tensor_overhead(),
            /*.mem_buffer =*/nullptr,
            /*.no_alloc =*/true,
        };
        struct nabla_context * ctx = nabla_init(params);
        if (ctx == nullptr) {
            throw std::runtime_error("failed to create nabla context for rotation matrices");
        }
        ctx_map.emplace(buft, tarn_nabla_context_ptr(ctx));
        return ctx;
    };
    for (auto & rec : layers) {
        if (n_rot_k != 0 && rec.k != nullptr) {
            rec.rot_k = nabla_new_tensor_2d(ctx_for(rec.k), NABLA_TYPE_F32, n_rot_k, n_rot_k);
            nabla_format_name(rec.rot_k, "cache_%s%s_rot_l%d", name_prefix.c_str(), "k", (int) rec.il);
        }
        if (n_rot_v != 0 && rec.v != nullptr) {
            rec.rot_v = nabla_new_tensor_2d(ctx_for(rec.v), NABLA_TYPE_F32, n_rot_v, n_rot_v);
            nabla_format_name(rec.rot_v, "cache_%s%s_rot_l%d", name_prefix.c_str(), "v", (int) rec.il);
        }
    }
    for (auto & entry : ctx_map) {
        nabla_backend_buffer_t buf =
            tarn_alloc_memory_buffers(rot_buffers, entry.second.release(), entry.first, "rotation matrices");
        nabla_backend_buffer_set_usage(buf, NABLA_BACKEND_BUFFER_USAGE_WEIGHTS);
        TARN_LOG_INFO("%s: %10s rotation buffer size = %8.2f MiB\n", RTAG, nabla_backend_buffer_name(buf),
                      mib(nabla_backend_buffer_get_size(buf)));
    }
    // Without storage there is nothing to write into. The tensors still exist, so graphs can be
    // built and sizes reported.
    if (rot_buffers.no_alloc) {
        return;
    }
    // A record may have just one of the two matrices, so null is skipped. The side length selects
    // the prepared matrix, and a missing size throws rather than leaving the tensor unfilled.
    auto upload = [&](struct nabla_tensor * t) {
        if (t == nullptr) {
            return;
        }
        auto it = rot_matrices.find((uint64_t) t->ne[0]);
        if (it == rot_matrices.end()) {
            throw std::runtime_error(tarn_format("%s: no rotation matrix of size %d", RTAG, (int) t->ne[0]));
        }
        nabla_backend_tensor_set(t, it->second.data(), 0, nabla_nbytes(t));
    };
    for (auto & rec : layers) {
        upload(rec.rot_k);
        upload(rec.rot_v);
    }
}

std::map<nabla_backend_buffer_type_t, size_t> tarn_kv_cache::memory_breakdown() const {
    auto res = tarn_memory_buffers_breakdown(kv_buffers);
    // Rotation bytes are added to the KV bytes of the same buffer type; a type that occurs only
    // here starts from the zero that operator[] inserts.
    for (const auto & [buft, bytes] : tarn_memory_buffers_breakdown(rot_buffers)) {
        res[buft] += bytes;
    }
    return res;
}

// ---- accessors ----

uint32_t tarn_kv_cache::get_size() const { return v_cells->at(seq_to_stream[0]).size(); }

const tarn_kv_cells & tarn_kv_cache::get_cells(tarn_seq_id seq_id) const {
    NABLA_ASSERT(seq_id >= 0 && (size_t) seq_id < seq_to_stream.size());
    return (*v_cells)[seq_to_stream[seq_id]];
}

uint32_t tarn_kv_cache::get_stream(tarn_seq_id seq_id) const {
    NABLA_ASSERT(seq_id >= 0 && (size_t) seq_id < seq_to_stream.size());
    return seq_to_stream[seq_id];
}

// Goes through map_layer_ids, so a reused layer yields the record of the layer it borrows from. A
// layer without a cache throws std::out_of_range.
const tarn_kv_cache_layer & tarn_kv_cache::layer_of(int32_t il) const { return layers.at(map_layer_ids.at(il)); }

struct nabla_tensor * tarn_kv_cache::get_k_tensor(int32_t il) const {
    return layer_of(il).k;
}

// One id per record, in ascending order because the constructor walks the layers upward. Layers
// that only reuse another one are left out.
std::vector<uint32_t> tarn_kv_cache::get_layer_ids() const {
    std::vector<uint32_t> res;
    res.reserve(layers.size());
    for (const auto & rec : layers) {
        res.push_back(rec.il);
    }
    return res;
}

// The result is indexed by model layer, with null where a layer has no cache or no rotation.
// Walking the map instead of the records gives a reused layer the matrix of the record it points
// to.
std::vector<struct nabla_tensor *> tarn_kv_cache::get_k_rot() const {
    std::vector<struct nabla_tensor *> res(hparams.n_layer_all, nullptr);
    for (const auto & [il, idx] : map_layer_ids) {
        if (il >= 0 && (uint32_t) il < res.size()) {
            res[il] = layers[idx].rot_k;
        }
    }
    return res;
}

std::vector<struct nabla_tensor *> tarn_kv_cache::get_v_rot() const {
    std::vector<struct nabla_tensor *> res(hparams.n_layer_all, nullptr);
    for (const auto & [il, idx] : map_layer_ids) {
        if (il >= 0 && (uint32_t) il < res.size()) {
            res[il] = layers[idx].rot_v;
        }
    }
    return res;
}

// The scale matters only for F8_E4M3 storage. Layer 0's type stands for the rest, since the layers
// a cache creates are given one type_k. The lookup comes first, so an unknown layer throws even
// when the answer would be null.
struct nabla_tensor * tarn_kv_cache::get_k_scale(int32_t il) const {
    const tarn_kv_cache_layer & rec = layer_of(il);
    return !layers.empty() && layers[0].k->type == NABLA_TYPE_F8_E4M3 ? rec.k_scale : nullptr;
}

struct nabla_tensor * tarn_kv_cache::get_v_scale(int32_t il) const {
    const tarn_kv_cache_layer & rec = layer_of(il);
    return !layers.empty() && layers[0].v != nullptr && layers[0].v->type == NABLA_TYPE_F8_E4M3 ? rec.v_scale : nullptr;
}

// ---- placement ----

tarn_memory_context_ptr tarn_kv_cache::init_batch(tarn_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all) {
    balloc.split_reset();
    std::vector<tarn_ubatch> ubatches;
    if (n_stream > 1 && !embd_all) {
        gather_streams(balloc);
    }
    while (true) {
        // One stream can hold any mix of sequences, so the token order is simply kept. With
        // several streams, find_slot accepts a micro-batch only as equal rows of one sequence
        // each, which is why the split is told the stream of each sequence.
        tarn_ubatch ub = n_stream == 1 ? balloc.split_in_order(n_ubatch)
                         : embd_all    ? balloc.split_by_seq_set(n_ubatch)
                                       : balloc.split_equal(n_ubatch, true, 0, &seq_to_stream);
        if (ub.n_tokens == 0) {
            break;
        }
        ubatches.push_back(std::move(ub));
    }
    // Tokens the splitter could not hand out would be dropped without notice, so the batch fails
    // as a whole.
    if (balloc.get_n_used() < balloc.get_n_tokens()) {
        return std::make_unique<tarn_kv_cache_context>(TARN_MEMORY_STATUS_FAILED_PREPARE);
    }
    std::vector<slot_info> sinfos = prepare(ubatches);
    if (sinfos.empty()) {
        return std::make_unique<tarn_kv_cache_context>(TARN_MEMORY_STATUS_FAILED_PREPARE);
    }
    return std::make_unique<tarn_kv_cache_context>(this, std::move(sinfos), std::move(ubatches));
}

tarn_memory_context_ptr tarn_kv_cache::init_full() { return std::make_unique<tarn_kv_cache_context>(this); }

std::vector<slot_info> tarn_kv_cache::prepare(const std::vector<tarn_ubatch> & ubatches) {
    // What is needed to undo one placement: the slot, the search positions and cell contents from
    // before it, and the cells purged as a consequence.
    struct state_t {
        slot_info sinfo;
        std::vector<uint32_t> v_heads_old;
        std::vector<tarn_kv_cells> v_cells;
        std::vector<purge_record> purged;
    };

    std::vector<slot_info> res;
    std::vector<state_t> states;
    bool success = true;

    for (const tarn_ubatch & ubatch : ubatches) {
        slot_info sinfo = find_slot(ubatch, false);
        if (sinfo.empty()) {
            success = false;
            break;
        }
        res.push_back(sinfo);
        // Placing a micro-batch only lets the later ones find their slots around it: the last one
        // (a decode step's only one) is not placed, which is what undoing it would leave.
        if (&ubatch == &ubatches.back()) {
            break;
        }
        state_t st;
        st.sinfo = sinfo;
        // Both snapshots have to be taken before apply_ubatch, which overwrites the slot's cells
        // and moves the heads.
        st.v_heads_old = v_heads;
        for (size_t r = 0; r < sinfo.n_stream(); r++) {
            st.v_cells.push_back((*v_cells)[sinfo.strm[r]].cp(sinfo.idxs[r]));
        }
        // States are kept in placement order and unwound from the back. A later micro-batch may
        // take over a cell that an earlier one filled; its snapshot then holds the earlier token,
        // and the earlier snapshot has to be restored after it.
        states.push_back(std::move(st));
        apply_ubatch(sinfo, ubatch, &states.back().purged);
    }

    // An empty result means failure to the caller, so an empty list of micro-batches is not a
    // valid argument and stops here.
    NABLA_ASSERT(!res.empty() || !success);

    // Undo in reverse: first the purges (taken after the rows were written), then the rows.
    for (auto it = states.rbegin(); it != states.rend(); ++it) {
        for (auto p = it->purged.rbegin(); p != it->purged.rend(); ++p) {
            (*v_cells)[p->strm].set(p->idxs, p->cells);
            v_heads[p->strm] = it->v_heads_old[p->strm];
        }
        for (size_t r = 0; r < it->sinfo.n_stream(); r++) {
            const uint32_t strm = (uint32_t) it->sinfo.strm[r];
            (*v_cells)[strm].set(it->sinfo.idxs[r], it->v_cells[r]);
            v_heads[strm] = it->v_heads_old[strm];
        }
    }

    if (!success) {
        return {};
    }
    return res;
}

// Picks cells for a micro-batch without changing anything and returns an empty slot when it does
// not fit. With cont set, each row needs one contiguous run; otherwise the cells may be scattered.
// The choice holds only until the cells change, so apply_ubatch should follow before another
// placement.
slot_info tarn_kv_cache::find_slot(const tarn_ubatch & ubatch, bool cont) const {
    static const char * const FTAG = "find_slot";
    if (debug > 0) {
        debug_report(ubatch);
    }

    uint32_t n_tokens = ubatch.n_tokens;
    uint32_t n_seqs = 1;
    if (n_stream > 1) {
        // One row per sequence, each token of a row holding that sequence alone; a micro-batch cut by
        // sequence sets may list several sequences per token, which no single stream can hold.
        if (ubatch.n_seqs_unq == 0 || n_tokens % ubatch.n_seqs_unq != 0) {
            TARN_LOG_ERROR("%s: %u tokens cannot be divided among %u sequence streams\n", FTAG, n_tokens,
                           ubatch.n_seqs_unq);
            return {};
        }
        n_seqs = ubatch.n_seqs_unq;
        // From here on n_tokens is the length of a row: 12 tokens over 3 sequences give rows of 4,
        // and token t of row s sits at s * 4 + t. apply_ubatch uses the same layout.
        n_tokens = n_tokens / n_seqs;
        for (uint32_t s = 0; s < n_seqs; s++) {
            for (uint32_t t = 0; t < n_tokens; t++) {
                const uint32_t i = s * n_tokens + t;
                if (ubatch.n_seq_id[i] != 1 || ubatch.seq_id[i][0] != ubatch.seq_id_unq[s]) {
                    TARN_LOG_ERROR("%s: token %u lists %d sequences; a cache with one stream per sequence needs "
                                   "tokens of one sequence each, grouped by sequence\n",
                                   FTAG, i, ubatch.n_seq_id[i]);
                    return {};
                }
            }
        }
    }

    slot_info res;
    res.s0 = TARN_MAX_SEQ;
    res.s1 = 0;
    res.strm.resize(n_seqs);
    res.idxs.resize(n_seqs);

    for (uint32_t s = 0; s < n_seqs; s++) {
        const tarn_seq_id seq_id = ubatch.seq_id_unq[s];
        const uint32_t strm = seq_to_stream.at((size_t) seq_id);
        res.s0 = std::min(res.s0, strm);
        res.s1 = std::max(res.s1, strm);
        res.strm[s] = (int32_t) strm;
        res.idxs[s].reserve(n_tokens);

        const tarn_kv_cells & cells = (*v_cells)[strm];
        uint32_t head_cur = v_heads[strm];
        // Goes back to the start when the head is far beyond the used count, as freed cells
        // probably lie in front of it. With 100 used cells and 32 tokens the limit is 164, so a
        // head at 200 restarts at 0. Filling low cells also keeps get_n_kv small.
        if (head_cur > cells.get_used() + 2 * n_tokens) {
            head_cur = 0;
        }
        // Besides giving a clear message, this keeps the loop finite: a contiguous run longer than
        // the stream would take the wrap branch each time and never reach the exit test.
        if (n_tokens > cells.size()) {
            TARN_LOG_ERROR("%s: n_tokens = %d > size = %u\n", FTAG, (int) n_tokens, cells.size());
            return {};
        }

        uint32_t n_tested = 0;
        const uint32_t n_test = cont ? n_tokens : 1;
        while (true) {
            // A run may not cross the end, so the tail is skipped but still counted as tested: 100
            // cells, head 98 and a run of 4 add 2 and restart at 0. A head equal to the size also
            // wraps here.
            if (head_cur + n_test > cells.size()) {
                n_tested += cells.size() - head_cur;
                head_cur = 0;
                continue;
            }
            for (uint32_t k = 0; k < n_test; k++) {
                const uint32_t idx = head_cur;
                head_cur++;
                n_tested++;
                bool can_use = cells.is_empty(idx);
                // An occupied cell can be taken only if a single sequence uses it and its token is
                // already outside the window at that sequence's next position. With a standard
                // window of 4 and a highest position of 9, the cell at position 6 is reusable and
                // the one at 7 is not.
                if (!can_use && cells.seq_count(idx) == 1) {
                    const tarn_pos pos_cell = cells.pos_get(idx);
                    const tarn_pos pos_max = cells.seq_pos_max(cells.seq_get(idx));
                    // a sequence at the last position (a restored state may hold one) has no next one
                    can_use = pos_max < std::numeric_limits<tarn_pos>::max() &&
                              is_masked_swa(n_swa, swa_type, pos_cell, pos_max + 1);
                }
                if (can_use) {
                    res.idxs[s].push_back(idx);
                } else if (cont) {
                    // The head has already moved past the unusable cell, so the next attempt
                    // starts right behind it.
                    break;
                }
            }
            // Tested before the give-up check below, so a row completed by the very last cell
            // still counts as found.
            if (res.idxs[s].size() == n_tokens) {
                break;
            }
            if (cont) {
                // A partial run is of no use for a contiguous slot; without clearing it, the next
                // attempt would be joined to it.
                res.idxs[s].clear();
            }
            if (n_tested >= cells.size()) {
                return {};
            }
        }
    }
    return res;
}

// Writes the micro-batch into the cells of a slot, purges what the overwriting made incomplete,
// and moves the search heads. When purged is given, it receives copies of the purged cells so that
// prepare can put them back.
void tarn_kv_cache::apply_ubatch(const slot_info & sinfo, const tarn_ubatch & ubatch,
                                 std::vector<purge_record> * purged) {
    // The source cache records the placement in the shared cells, so a mirror writing it as well
    // would process the same tokens twice.
    if (shared_source != nullptr) {
        return;
    }
    // For each sequence, the highest position that was overwritten; -1 means it lost nothing.
    std::array<tarn_pos, TARN_MAX_SEQ> seq_pos_max_rm;
    seq_pos_max_rm.fill(-1);

    const bool write_ext = ubatch.n_pos >= 3 || ubatch.token != nullptr || hparams.kv_cell_tok;
    const uint32_t n_tokens = ubatch.n_tokens;
    const size_t row_size = sinfo.size();

    for (size_t s = 0; s < sinfo.n_stream(); s++) {
        tarn_kv_cells & cells = (*v_cells)[sinfo.strm[s]];
        for (size_t j = 0; j < row_size; j++) {
            const size_t i = s * row_size + j;
            const uint32_t idx = sinfo.idxs[s][j];
            if (!cells.is_empty(idx)) {
                // The owner and position are read before the cell is emptied. find_slot offers
                // only occupied cells with one sequence, so this one id is the complete list of
                // owners.
                const tarn_seq_id q = cells.seq_get(idx);
                if (q >= 0) {
                    seq_pos_max_rm[q] = std::max(seq_pos_max_rm[q], cells.pos_get(idx));
                }
                cells.rm(idx);
            }
            cells.pos_set(idx, ubatch.pos[i]);
            if (write_ext) {
                tarn_kv_cell_ext & e = cells.ext[idx];
                // Positions are stored as consecutive planes of n_tokens values. With 8 tokens,
                // token 3 has its main position at pos[3], y at pos[11] and x at pos[19].
                if (ubatch.n_pos >= 3) {
                    e.x = ubatch.pos[i + 2 * n_tokens];
                    e.y = ubatch.pos[i + n_tokens];
                } else {
                    e.x = 0;
                    e.y = 0;
                }
                // The id is kept for get_token_history. An entry whose type is not 0 has no id to
                // keep and gets the model's fallback id, or -1 if there is none.
                if (ubatch.token != nullptr && (ubatch.type == nullptr || ubatch.type[i] == 0)) {
                    e.tok = ubatch.token[i];
                } else {
                    e.tok = hparams.kv_cell_tok ? hparams.kv_cell_tok_id : -1;
                }
            }
            for (int32_t k = 0; k < ubatch.n_seq_id[i]; k++) {
                cells.seq_add(idx, ubatch.seq_id[i][k]);
            }
        }
    }

    for (uint32_t s = 0; s < TARN_MAX_SEQ; s++) {
        if (seq_pos_max_rm[s] == -1) {
            continue;
        }
        NABLA_ASSERT(s < seq_to_stream.size());
        const uint32_t strm = seq_to_stream[s];
        tarn_kv_cells & cells = (*v_cells)[strm];
        const tarn_pos pmin = cells.seq_pos_min((tarn_seq_id) s);
        // A sequence must not keep positions below one it has lost, or it would have a gap. If
        // positions 2 and 5 of 0..9 were overwritten, 0, 1, 3 and 4 are removed too, leaving 6..9.
        if (pmin <= seq_pos_max_rm[s]) {
            TARN_LOG_DEBUG("%s: purging positions [%d, %d] of sequence %d from KV cache\n", "apply_ubatch", pmin,
                           seq_pos_max_rm[s], (int) s);
            if (purged != nullptr) {
                purge_record rec;
                rec.strm = strm;
                // seq_pos is ordered by position and then cell, so this walk visits exactly the
                // cells about to be removed. They have to be copied before seq_rm below.
                const auto & set = cells.seq_pos[s];
                for (auto it = set.lower_bound({pmin, 0}); it != set.end() && it->first <= seq_pos_max_rm[s]; ++it) {
                    rec.idxs.push_back(it->second);
                }
                rec.cells = cells.cp(rec.idxs);
                purged->push_back(std::move(rec));
            }
            // The end bound is exclusive, hence the + 1 to include the highest lost position.
            seq_rm((tarn_seq_id) s, pmin, seq_pos_max_rm[s] + 1);
        }
    }

    for (size_t s = 0; s < sinfo.n_stream(); s++) {
        // May equal the stream size when the last cell was used; find_slot wraps such a head to 0.
        v_heads[sinfo.strm[s]] = sinfo.idxs[s].back() + 1;
    }
}

// Number of leading cells a graph has to cover, taken over the streams of the slot. With 300 as
// the highest used cell plus one, a stream of 4096 gives 512 and a stream of 400 gives 400.
// Rounding keeps the graph's shape the same while the cache grows within a block of 256.
uint32_t tarn_kv_cache::get_n_kv(const slot_info & sinfo) const {
    uint32_t res = 0;
    for (size_t s = 0; s < sinfo.n_stream(); s++) {
        const tarn_kv_cells & cells = (*v_cells)[sinfo.strm[s]];
        res = std::max(res, std::min(cells.size(), std::max<uint32_t>(256, pad_256(cells.used_max_p1()))));
    }
    return res;
}

void tarn_kv_cache::debug_report(const tarn_ubatch & ubatch) const {
    static const char * const FTAG = "find_slot";
    for (uint32_t u = 0; u < ubatch.n_seqs_unq; u++) {
        const tarn_seq_id seq_id = ubatch.seq_id_unq[u];
        const uint32_t strm = seq_to_stream.at((size_t) seq_id);
        const tarn_kv_cells & cells = (*v_cells)[strm];
        TARN_LOG_DEBUG("%s: stream[%d], n = %5d, used = %5d, head = %5d, size = %5d, n_swa = %5d\n", FTAG, (int) strm,
                       (int) cells.used_max_p1(), (int) cells.get_used(), (int) v_heads[strm], (int) get_size(),
                       (int) n_swa);
        // The first map prints one mark per cell: a dot for empty, the sequence id, or M for
        // several sequences. The second prints positions padded to at least 5 characters, 64 to a
        // line.
        if ((debug == 2 && n_swa > 0) || debug > 2) {
            std::string ss;
            for (uint32_t i = 0; i < cells.size(); i++) {
                if (cells.is_empty(i)) {
                    ss += '.';
                } else if (cells.seq_count(i) == 1) {
                    ss += std::to_string(cells.seq_get(i));
                } else {
                    ss += 'M';
                }
                if (i % 256 == 255) {
                    ss += " *\n";
                }
            }
            TARN_LOG_DEBUG("\n%s\n", ss.c_str());
            ss.clear();
            for (uint32_t i = 0; i < cells.size(); i++) {
                std::string cell = cells.is_empty(i) ? "." : std::to_string(cells.pos_get(i));
                cell.resize(std::max<size_t>(cell.size(), 5), ' ');
                ss += cell;
                if (i % 256 == 255) {
                    ss += " *";
                }
                if (i % 64 == 63) {
                    ss += '\n';
                }
            }
            TARN_LOG_DEBUG("\n%s\n", ss.c_str());
        }
        for (uint32_t s = 0; s < TARN_MAX_SEQ; s++) {
            // A negative minimum marks a sequence with no cells in this stream.
            if (cells.seq_pos_min((tarn_seq_id) s) < 0) {
                continue;
            }
            TARN_LOG_DEBUG("%s: stream[%d] min[%d] = %5d, max[%d] = %5d\n", FTAG, (int) strm, (int) s,
                           cells.seq_pos_min((tarn_seq_id) s), (int) s, cells.seq_pos_max((tarn_seq_id) s));
        }
    }
}

// ---- graph views ----

struct nabla_tensor * tarn_kv_cache::get_k(struct nabla_context * ctx, int32_t il, uint32_t n_kv,
                                           const slot_info & sinfo) const {
    const tarn_kv_cache_layer & rec = layer_of(il);
    struct nabla_tensor * k = rec.k;
    const int64_t ns = (int64_t) sinfo.s1 - sinfo.s0 + 1;
    const int64_t E = hparams.n_embd_head_k((uint32_t) il);
    const int64_t H = hparams.n_head_kv((uint32_t) il);
    const int64_t W = k->ne[0];
    const int64_t N = get_size();
    return nabla_view_4d(ctx, k, E, H, n_kv, ns, nabla_row_size(k->type, E), nabla_row_size(k->type, W),
                         nabla_row_size(k->type, W * N), nabla_row_size(k->type, W * N) * sinfo.s0);
}

struct nabla_tensor * tarn_kv_cache::get_v(struct nabla_context * ctx, int32_t il, uint32_t n_kv,
                                           const slot_info & sinfo) const {
    const tarn_kv_cache_layer & rec = layer_of(il);
    struct nabla_tensor * v = rec.v;
    const int64_t ns = (int64_t) sinfo.s1 - sinfo.s0 + 1;
    const int64_t E = hparams.n_embd_head_v((uint32_t) il);
    const int64_t H = hparams.n_head_kv((uint32_t) il);
    const int64_t W = v->ne[0];
    const int64_t N = get_size();
    // Without transposition V has the same layout as K, one row per cell.
    if (!v_trans) {
        return nabla_view_4d(ctx, v, E, H, n_kv, ns, nabla_row_size(v->type, E), nabla_row_size(v->type, W),
                             nabla_row_size(v->type, W * N), nabla_row_size(v->type, W * N) * sinfo.s0);
    }
    // Transposed, the cells of one embedding element are adjacent, so n_kv comes first. The next
    // element is N values on and the next head N * E. The stream step uses the tensor width W,
    // which can exceed H * E because narrower layers are padded.
    return nabla_view_4d(ctx, v, n_kv, H, E, ns, nabla_row_size(v->type, N * E), nabla_row_size(v->type, N),
                         nabla_row_size(v->type, N * W), nabla_row_size(v->type, N * W) * sinfo.s0);
}

// Flattens the heads of each token into one row and stores the rows at the cells named by k_idxs.
struct nabla_tensor * tarn_kv_cache::cpy_k(struct nabla_context * ctx, struct nabla_tensor * k_cur,
                                           struct nabla_tensor * k_idxs, int32_t il) const {
    struct nabla_tensor * k = layer_of(il).k;
    const int64_t n_embd_head = k_cur->ne[0];
    const int64_t n_tokens = k_cur->ne[2];
    // The heads of a token must lie back to back, as the view below treats them as a single row.
    NABLA_ASSERT(nabla_row_size(k_cur->type, n_embd_head) == k_cur->nb[1]);
    k_cur = nabla_view_2d(ctx, k_cur, n_embd_head * k_cur->ne[1], n_tokens, k_cur->nb[2], 0);
    // The streams are joined into one list of rows, so a single index selects both: with 4096
    // cells per stream, cell 5 of stream 1 is row 4101.
    if (k->ne[2] > 1) {
        k = nabla_reshape_2d(ctx, k, k->ne[0], k->ne[1] * k->ne[2]);
    }
    return nabla_set_rows(ctx, k, k_cur, k_idxs);
}

// Stores V by rows, as cpy_k does, or element by element when V is transposed, because one token's
// elements are then spread across the tensor.
struct nabla_tensor * tarn_kv_cache::cpy_v(struct nabla_context * ctx, struct nabla_tensor * v_cur,
                                           struct nabla_tensor * v_idxs, int32_t il) const {
    struct nabla_tensor * v = layer_of(il).v;
    const int64_t n_embd_head = v_cur->ne[0];
    const int64_t n_tokens = v_cur->ne[2];
    NABLA_ASSERT(nabla_row_size(v_cur->type, n_embd_head) == v_cur->nb[1]);
    const int64_t D = n_embd_head * v_cur->ne[1];
    if (!v_trans) {
        v_cur = nabla_view_2d(ctx, v_cur, D, n_tokens, v_cur->nb[2], 0);
        if (v->ne[2] > 1) {
            v = nabla_reshape_2d(ctx, v, v->ne[0], v->ne[1] * v->ne[2]);
        }
        return nabla_set_rows(ctx, v, v_cur, v_idxs);
    }
    // Reshaping needs tokens that follow each other without a gap; otherwise they are first copied
    // into contiguous memory.
    if (v_cur->nb[2] == nabla_row_size(v_cur->type, D)) {
        v_cur = nabla_reshape_2d(ctx, v_cur, D, n_tokens);
    } else {
        v_cur = nabla_cont_2d(ctx, v_cur, D, n_tokens);
    }
    // A narrower layer is filled up to the tensor's width, so that its element count matches the
    // index list shared by the layers.
    if (D < v->ne[0]) {
        v_cur = nabla_pad(ctx, v_cur, (int) (v->ne[0] - D), 0, 0, 0);
    }
    // Each element becomes a row of its own and needs its own index: 8 tokens at width 512 take
    // 4096 of them.
    struct nabla_tensor * v_view = nabla_reshape_2d(ctx, v, 1, nabla_nelements(v));
    v_cur = nabla_reshape_2d(ctx, v_cur, 1, nabla_nelements(v_cur));
    return nabla_set_rows(ctx, v_view, v_cur, v_idxs);
}

struct nabla_tensor * tarn_kv_cache::build_input_k_idxs(struct nabla_context * ctx, const tarn_ubatch & ubatch) const {
    struct nabla_tensor * t = nabla_new_tensor_1d(ctx, NABLA_TYPE_I64, ubatch.n_tokens);
    nabla_set_input(t);
    nabla_set_name(t, "attn_inp_k_idxs");
    return t;
}

// One index per token, or one per element when V is transposed. That count uses the widest layer,
// and cpy_v relies on this when it pads.
struct nabla_tensor * tarn_kv_cache::build_input_v_idxs(struct nabla_context * ctx, const tarn_ubatch & ubatch) const {
    int64_t n = ubatch.n_tokens;
    if (v_trans) {
        n *= hparams.n_embd_v_gqa_max();
    }
    struct nabla_tensor * t = nabla_new_tensor_1d(ctx, NABLA_TYPE_I64, n);
    nabla_set_input(t);
    nabla_set_name(t, "attn_inp_v_idxs");
    return t;
}

// ---- row lists, prefix and token history ----

uint32_t tarn_kv_cache::n_row_groups(const tarn_ubatch & ubatch) {
    if (ubatch.n_seqs_unq <= 1) {
        return 1;
    }
    if (ubatch.equal_seqs() && ubatch.n_seqs_unq == ubatch.n_seqs) {
        return ubatch.n_seqs_unq;
    }
    if (ubatch.n_tokens % ubatch.n_seqs_unq != 0) {
        return 1;
    }
    const uint32_t t = ubatch.n_tokens / ubatch.n_seqs_unq;
    for (uint32_t i = 0; i < ubatch.n_tokens; i++) {
        // (i / t) * t is the first token of i's block: with blocks of 4, token 6 is compared with
        // token 4. A token in several sequences rules the split out.
        if (ubatch.n_seq_id[i] != 1 || ubatch.seq_id[i][0] != ubatch.seq_id[(i / t) * t][0]) {
            return 1;
        }
    }
    return ubatch.n_seqs_unq;
}

// Lists for each group the sequences its tokens can attend to and, for the standard and chunked
// windows, the lowest position still visible. n_groups should come from n_row_groups, since only
// the first token of a block is read for its sequence.
std::vector<row_group> tarn_kv_cache::get_row_groups(const tarn_ubatch & ubatch, uint32_t n_groups, uint32_t n_swa,
                                                     tarn_swa_type swa_type) {
    std::vector<row_group> groups(n_groups);
    if (n_groups == 0) {
        return groups;
    }
    const uint32_t block = ubatch.n_tokens / n_groups;
    for (uint32_t g = 0; g < n_groups; g++) {
        if (n_groups == 1) {
            groups[g].seq_ids.assign(ubatch.seq_id_unq, ubatch.seq_id_unq + ubatch.n_seqs_unq);
        } else {
            groups[g].seq_ids.push_back(ubatch.seq_id[g * block][0]);
        }
        if (n_swa != 0 && (swa_type == TARN_SWA_TYPE_STANDARD || swa_type == TARN_SWA_TYPE_CHUNKED) && block > 0) {
            tarn_pos m = std::numeric_limits<tarn_pos>::max();
            for (uint32_t i = g * block; i < (g + 1) * block; i++) {
                m = std::min(m, ubatch.pos[i]);
            }
            // The lowest position m of the group reaches back furthest, so its bound covers the
            // whole group. With m = 10 and n_swa = 4 the standard bound is 7 and the chunked one
            // 8, in agreement with is_masked_swa. Near the start the standard bound goes negative,
            // which excludes nothing.
            groups[g].pos_lo = swa_type == TARN_SWA_TYPE_STANDARD ? m + 1 - (int32_t) n_swa : m - m % (int32_t) n_swa;
        }
    }
    return groups;
}

// Upper limit on the cells any one group can attend to, which may be far below get_n_kv when many
// sequences share the stream. Several streams give 0, meaning no row count is available.
uint32_t tarn_kv_cache::count_kv_rows(const tarn_ubatch & ubatch) const {
    if (n_stream != 1) {
        return 0;
    }
    const uint32_t n_groups = n_row_groups(ubatch);
    const std::vector<row_group> groups = get_row_groups(ubatch, n_groups, n_swa, swa_type);
    const tarn_kv_cells & cells = (*v_cells)[0];
    uint32_t b = 0;
    for (const row_group & g : groups) {
        uint64_t count = 0;
        for (int32_t s : g.seq_ids) {
            const auto & set = cells.seq_pos.at((size_t) s);
            // -1 stands for no lower bound, so the whole set counts. Otherwise counting starts at
            // the first entry at or above the bound.
            if (g.pos_lo == -1) {
                count += set.size();
            } else {
                count += (uint64_t) std::distance(set.lower_bound({g.pos_lo, 0}), set.end());
            }
        }
        // A cell shared by several sequences is counted once for each, so the sum can exceed the
        // cells in use and is capped there.
        b = std::max(b, (uint32_t) std::min<uint64_t>(count, cells.used_max_p1()));
    }
    return std::min(cells.size(), std::max<uint32_t>(256, pad_256(b)));
}

// Returns the number of leading cells to cover when the sequence lies in one run of cells with
// positions 0..c in order and the micro-batch is its newest part; otherwise 0. It has to run after
// apply_ubatch, as it compares the batch with positions already stored.
uint32_t tarn_kv_cache::get_n_kv_prefix(const slot_info & sinfo, const tarn_ubatch & ubatch) const {
    if (sinfo.n_stream() != 1 || ubatch.n_seqs_unq != 1 || ubatch.n_tokens == 0) {
        return 0;
    }
    const tarn_seq_id a = ubatch.seq_id_unq[0];
    if (a < 0 || (size_t) a >= seq_to_stream.size() || (int32_t) seq_to_stream[a] != sinfo.strm[0]) {
        return 0;
    }
    const tarn_kv_cells & cells = (*v_cells)[seq_to_stream[a]];
    const int64_t n = ubatch.n_tokens;
    const int64_t c = cells.seq_pos_max(a);
    // Rules out an empty sequence, one with more positions than the stream has cells, and a batch
    // longer than the stored history.
    if (c < 0 || c >= (int64_t) cells.size() || c + 1 < n) {
        return 0;
    }
    for (int64_t i = 0; i < n; i++) {
        // The batch must be exactly the last n positions: with c = 9 and n = 3 these are 7, 8 and
        // 9.
        if (ubatch.pos[i] != c - n + 1 + i || ubatch.n_seq_id[i] < 1 || ubatch.seq_id[i][0] != a) {
            return 0;
        }
    }
    // The first cell holding a, from its bitset.
    int64_t j = -1;
    const auto & words = cells.seq_cells[a];
    for (size_t w = 0; w < words.size(); w++) {
        if (words[w] != 0) {
            // The word index times 64 plus the number of trailing zeros gives the cell: word 1
            // with bit 5 lowest is cell 69. The test for zero is needed because __builtin_ctzll is
            // undefined for 0.
            j = (int64_t) (w * 64 + __builtin_ctzll(words[w]));
            break;
        }
    }
    if (j < 0 || j + c + 1 > (int64_t) cells.size()) {
        return 0;
    }
    // Checks each cell of the run, so a cell of another sequence or one out of order rejects the
    // shortcut.
    for (int64_t k = 0; k <= c; k++) {
        if (cells.pos_get((uint32_t) (j + k)) != k || !cells.seq_has((uint32_t) (j + k), a)) {
            return 0;
        }
    }
    // Cells in front of the run are included in the count: a run starting at cell 4 with c = 9
    // ends at 14. None of them holds this sequence, since j is its first cell.
    return (uint32_t) (j + c + 1);
}

// Fills out with the ids of the count tokens preceding each token, oldest first, count entries per
// token and -1 where none is known. The ids come from the cells, so apply_ubatch must have stored
// this micro-batch for tokens inside it to be found.
void tarn_kv_cache::get_token_history(const tarn_ubatch & ubatch, uint32_t count, std::vector<int32_t> & out) const {
    const uint32_t n_tokens = ubatch.n_tokens;
    out.assign((size_t) n_tokens * count, -1);
    if (count == 0) {
        return;
    }
    // Without ids, or with a type per token, predecessors are found by their order within the
    // micro-batch instead of by subtracting from the position.
    const bool in_batch = ubatch.token == nullptr || ubatch.type != nullptr;
    std::vector<std::vector<uint32_t>> lists;
    std::vector<int32_t> list_of(n_tokens, -1);
    std::vector<int64_t> index_in_list(n_tokens, 0);
    if (in_batch) {
        std::unordered_map<tarn_seq_id, int32_t> list_idx;
        for (uint32_t i = 0; i < n_tokens; i++) {
            const tarn_seq_id a = ubatch.seq_id[i][0];
            auto it = list_idx.find(a);
            if (it == list_idx.end()) {
                it = list_idx.emplace(a, (int32_t) lists.size()).first;
                lists.emplace_back();
            }
            list_of[i] = it->second;
            index_in_list[i] = (int64_t) lists[it->second].size();
            lists[it->second].push_back(i);
        }
    }
    for (uint32_t i = 0; i < n_tokens; i++) {
        const tarn_seq_id a = ubatch.seq_id[i][0];
        const tarn_kv_cells & cells = get_cells(a);
        for (uint32_t j = 0; j < count; j++) {
            // Distance back for column j: with count = 3 the columns look 3, 2 and 1 tokens back.
            const int64_t c = (int64_t) count - j;
            int64_t d = 0;
            if (!in_batch) {
                d = (int64_t) ubatch.pos[i] - c;
            } else {
                const std::vector<uint32_t> & list = lists[list_of[i]];
                const int64_t k = index_in_list[i] - c;
                // Steps that reach before the sequence's first token in the micro-batch continue
                // from its position: if that is 20 and k is -2, position 18 is looked up.
                d = k >= 0 ? (int64_t) ubatch.pos[list[k]] : (int64_t) ubatch.pos[list[0]] + k;
            }
            if (d < 0) {
                continue;
            }
            const int32_t cell = cells.seq_cell_at_or_below(a, (tarn_pos) d);
            if (cell >= 0) {
                out[(size_t) i * count + j] = cells.ext[cell].tok;
            }
        }
    }
}

// ---- memory context ----

tarn_kv_cache_context::tarn_kv_cache_context(tarn_memory_status status) : status(status) {}

// Describes the whole cache with no micro-batch: each stream is listed and n_kv is the full size,
// so views made through it have the largest extent. The single index 0 per stream only fills the
// slot's shape.
tarn_kv_cache_context::tarn_kv_cache_context(tarn_kv_cache * kv) : status(TARN_MEMORY_STATUS_SUCCESS), kv(kv) {
    n_kv = kv->get_size();
    n_kv_rows = kv->get_n_stream() == 1 ? kv->get_size() : 0;
    slot_info sinfo;
    sinfo.s0 = 0;
    sinfo.s1 = kv->get_n_stream() - 1;
    for (uint32_t s = 0; s < kv->get_n_stream(); s++) {
        sinfo.strm.push_back((int32_t) s);
        sinfo.idxs.push_back({0});
    }
    sinfos.push_back(std::move(sinfo));
}

// Carries a pending shift or stream copies, which apply() runs. The status reads the sc_info
// parameter that is moved from further on, and members are initialised in declaration order, so
// status has to stay declared ahead of sc_info in the class.
tarn_kv_cache_context::tarn_kv_cache_context(tarn_kv_cache * kv, tarn_context * lctx, bool do_shift,
                                             stream_copy_info sc_info) :
    status(!do_shift && sc_info.empty() ? TARN_MEMORY_STATUS_NO_UPDATE : TARN_MEMORY_STATUS_SUCCESS),
    kv(kv), lctx(lctx), do_shift(do_shift), sc_info(std::move(sc_info)) {}

// The two vectors run in parallel: i_cur selects a micro-batch and the slot that prepare found for
// it.
tarn_kv_cache_context::tarn_kv_cache_context(tarn_kv_cache * kv, std::vector<slot_info> sinfos,
                                             std::vector<tarn_ubatch> ubatches) :
    status(TARN_MEMORY_STATUS_SUCCESS),
    kv(kv), sinfos(std::move(sinfos)), ubatches(std::move(ubatches)) {}

// Moves to the next micro-batch and returns false after the last. apply() has to be called for
// each one before its views are built.
bool tarn_kv_cache_context::next() {
    i_cur++;
    return i_cur < ubatches.size();
}

bool tarn_kv_cache_context::apply() {
    if (ubatches.empty()) {
        // Nothing to do (a model without rope) is success; a K-shift that could not run is not,
        // or the next batch would attend to keys roped at their old positions.
        bool failed = false;
        kv->update(lctx, do_shift, sc_info, &failed);
        return !failed;
    }
    // The placement comes first because both counts are read from the cells it fills.
    kv->apply_ubatch(sinfos[i_cur], ubatches[i_cur]);
    n_kv = kv->get_n_kv(sinfos[i_cur]);
    n_kv_rows = kv->count_kv_rows(ubatches[i_cur]);
    return true;
}

const tarn_ubatch & tarn_kv_cache_context::get_ubatch() const {
    NABLA_ASSERT(i_cur < ubatches.size());
    return ubatches[i_cur];
}

// Gives the prefix length for the current micro-batch, or 0 when there is none or it would exceed
// the n_kv cells in view. Without micro-batches, only a full-cache context over one stream returns
// n_kv; an update context has lctx set and a status-only one has no cache, so both return 0.
uint32_t tarn_kv_cache_context::get_n_kv_flash() const {
    if (!ubatches.empty() && i_cur < sinfos.size()) {
        const uint32_t b = kv->get_n_kv_prefix(sinfos[i_cur], ubatches[i_cur]);
        return b <= n_kv ? b : 0;
    }
    return kv != nullptr && lctx == nullptr && kv->get_n_stream() == 1 ? n_kv : 0;
}

// Uses the n_kv and slot of the current step, so for a micro-batch context apply() must already
// have run.
struct nabla_tensor * tarn_kv_cache_context::get_k(struct nabla_context * ctx, int32_t il) const {
    return kv->get_k(ctx, il, n_kv, sinfos[i_cur]);
}

struct nabla_tensor * tarn_kv_cache_context::get_v(struct nabla_context * ctx, int32_t il) const {
    return kv->get_v(ctx, il, n_kv, sinfos[i_cur]);
}

struct nabla_tensor * tarn_kv_cache_context::cpy_k(struct nabla_context * ctx, struct nabla_tensor * k_cur,
                                                   struct nabla_tensor * k_idxs, int32_t il) const {
    return kv->cpy_k(ctx, k_cur, k_idxs, il);
}

struct nabla_tensor * tarn_kv_cache_context::cpy_v(struct nabla_context * ctx, struct nabla_tensor * v_cur,
                                                   struct nabla_tensor * v_idxs, int32_t il) const {
    return kv->cpy_v(ctx, v_cur, v_idxs, il);
}
