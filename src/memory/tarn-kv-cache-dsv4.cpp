// The DSV4 compressed cache: construction of its seven members, the compressor states, the
// per-layer storage maps, and the per-sequence operations that keep the members in step.
#include "tarn-kv-cache-dsv4.h"

#include "nabla-backend.h"
#include "loader/tarn-arch.h"
#include "base/tarn-impl.h"
#include "loader/tarn-model.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

const char * const TAG = "tarn_kv_cache_dsv4";
const char * const TAG_STATE = "tarn_dsv4_comp_state";

double mib(size_t bytes) { return (double) bytes / 1024.0 / 1024.0; }

// Ordering by name rather than by pointer makes two handles with the same name share one context,
// and fixes the order in which the buffers are allocated and logged.
struct buft_name_less {
    bool operator()(nabla_backend_buffer_type_t a, nabla_backend_buffer_type_t b) const {
        return strcmp(nabla_backend_buft_name(a), nabla_backend_buft_name(b)) < 0;
    }
};

bool has_data(const struct nabla_tensor * t) { return t != nullptr && t->buffer != nullptr && t->data != nullptr; }

// Zero-fills plane `plane` (along ne2) of a contiguous 3-D tensor.
void zero_plane(struct nabla_tensor * t, uint32_t plane) {
    // Contiguity makes nb[2] the exact byte size of one plane, so plane p covers bytes p * nb[2]
    // up to (p + 1) * nb[2]. The checks run even when the tensor has no data and the fill is
    // skipped.
    NABLA_ASSERT(nabla_is_contiguous(t));
    NABLA_ASSERT(t->ne[3] == 1);
    NABLA_ASSERT(plane < (uint32_t) t->ne[2]);
    if (has_data(t)) {
        nabla_backend_tensor_memset(t, 0, (size_t) plane * t->nb[2], t->nb[2]);
    }
}

// The plane goes through a host vector because the tensor may live in device memory. Unlike
// zero_plane this does not check the indices, so callers must pass planes below ne[2].
void copy_plane(struct nabla_tensor * t, uint32_t src, uint32_t dst) {
    if (!has_data(t) || src == dst) {
        return;
    }
    std::vector<uint8_t> tmp(t->nb[2]);
    nabla_backend_tensor_get(t, tmp.data(), (size_t) src * t->nb[2], tmp.size());
    nabla_backend_tensor_set(t, tmp.data(), (size_t) dst * t->nb[2], tmp.size());
}

void add_breakdown(std::map<nabla_backend_buffer_type_t, size_t> & dst,
                   const std::map<nabla_backend_buffer_type_t, size_t> & src) {
    for (const auto & e : src) {
        // operator[] starts a missing buffer type at 0, so types found only in src are added too.
        dst[e.first] += e.second;
    }
}

}   // namespace

// ---- compressor state ----

tarn_dsv4_comp_state::tarn_dsv4_comp_state(const char * name, const tarn_model & model, bool no_alloc, bool offload,
                                           bool unified, uint32_t n_seq_max, uint32_t ratio, uint32_t n_state_rows,
                                           uint32_t n_state_embd, uint32_t rs_seq,
                                           const std::function<bool(int32_t)> & filter) :
    ratio(ratio),
    n_state_rows(n_state_rows), n_state_embd(n_state_embd), n_stream(unified ? 1 : n_seq_max), rs_seq(rs_seq) {
    bufs.no_alloc = no_alloc;
    const uint32_t n_layer = model.hparams.n_layer();

    // One context per buffer type: layers on the same kind of memory share a context and later a
    // single buffer. Without offload every layer lands in the CPU one.
    std::map<nabla_backend_buffer_type_t, tarn_nabla_context_ptr, buft_name_less> ctx_map;
    auto ctx_for_buft = [&](nabla_backend_buffer_type_t buft) -> struct nabla_context * {
        auto it = ctx_map.find(buft);
        if (it != ctx_map.end()) {
            return it->second.get();
        }
        // Room for tensor headers only. A layer needs one key tensor plus n_stream views, and the
        // same again for scores: with 3 streams that is 2 * (3 + 1) = 8 headers. Each context is
        // sized for all layers, since one buffer type may receive them all.
        struct nabla_init_params params = {
            /*.mem_size =*/nabla_tensor_overhead() * 2 * std::max<size_t>(n_layer, 1) * (n_stream + 1),
            /*.mem_buffer =*/nullptr,
            /*.no_alloc =*/true,
        };
        struct nabla_context * ctx = nabla_init(params);
        if (ctx == nullptr) {
            throw std::runtime_error("failed to create nabla context for DSV4 compressor state");
        }
        ctx_map.emplace(buft, tarn_nabla_context_ptr(ctx));
        return ctx;
    };

    // Planes come in rs_seq + 1 groups of n_stream, the live group first. With n_stream = 2 and
    // rs_seq = 3 there are 8 planes: 0 and 1 are live, and stream 1 has its snapshots in planes 3,
    // 5 and 7.
    const int64_t n_planes = (int64_t) (rs_seq + 1) * n_stream;
    for (uint32_t il = 0; il < n_layer; il++) {
        // An empty filter selects no layer here, the opposite of the cache's layer_filter, where
        // empty admits all of them.
        if (!filter || !filter((int32_t) il)) {
            continue;
        }
        nabla_backend_buffer_type_t buft = nabla_backend_cpu_buffer_type();
        const char * dev_name = "CPU";
        if (offload) {
            nabla_backend_dev_t dev = tarn_model_dev_layer(&model, (int) il);
            buft = nabla_backend_dev_buffer_type(dev);
            dev_name = nabla_backend_dev_name(dev);
        }
        TARN_LOG_DEBUG("%s: layer %3d: dev = %s\n", TAG_STATE, (int) il, dev_name);
        struct nabla_context * ctx = ctx_for_buft(buft);

        layer l;
        l.il = il;
        l.kv = nabla_new_tensor_3d(ctx, NABLA_TYPE_F32, n_state_embd, n_state_rows, n_planes);
        nabla_format_name(l.kv, "dsv4_%s_state_kv_l%d", name, (int) il);
        l.score = nabla_new_tensor_3d(ctx, NABLA_TYPE_F32, n_state_embd, n_state_rows, n_planes);
        nabla_format_name(l.score, "dsv4_%s_state_score_l%d", name, (int) il);
        // The views cover the live planes only. Snapshot planes are reached by plane number or
        // through the flattened row view.
        for (uint32_t s = 0; s < n_stream; s++) {
            l.kv_stream.push_back(nabla_view_2d(ctx, l.kv, n_state_embd, n_state_rows, l.kv->nb[1], s * l.kv->nb[2]));
            l.score_stream.push_back(
                nabla_view_2d(ctx, l.score, n_state_embd, n_state_rows, l.score->nb[1], s * l.score->nb[2]));
        }
        // Must precede the push_back: the current size is the index the new layer is about to get.
        map_layer_ids[(int32_t) il] = (int32_t) layers.size();
        layers.push_back(std::move(l));
    }

    size_t total = 0;
    // Runs after all tensors exist, because each buffer is allocated for a whole context. If the
    // filter rejected every layer the map is empty, nothing is allocated and the total stays 0.
    for (auto & entry : ctx_map) {
        nabla_backend_buffer_t buf =
            tarn_alloc_memory_buffers(bufs, entry.second.release(), entry.first, "DSV4 compressor state");
        const size_t sz = nabla_backend_buffer_get_size(buf);
        total += sz;
        TARN_LOG_INFO("%s: %10s DSV4 %s state buffer size = %8.2f MiB\n", TAG_STATE, nabla_backend_buffer_name(buf),
                      name, mib(sz));
    }
    TARN_LOG_INFO("%s: %s ratio = %u, state = %u x %u, streams = %u, rs_seq = %u, layers = %zu, size = %7.2f MiB\n",
                  TAG_STATE, name, ratio, n_state_rows, n_state_embd, n_stream, rs_seq, layers.size(), mib(total));
}

// Asking for a layer the filter rejected is a programming error and asserts, so callers must first
// map a layer to one that has state.
const tarn_dsv4_comp_state::layer & tarn_dsv4_comp_state::get_layer(int32_t il) const {
    auto it = map_layer_ids.find(il);
    NABLA_ASSERT(it != map_layer_ids.end());
    return layers[it->second];
}

// Flattens all planes into one list of rows, which works because the planes follow each other
// without gaps. Row r of plane p becomes row p * n_state_rows + r: with 8 rows per plane, row 2 of
// plane 3 is row 26.
static struct nabla_tensor * state_rows_view(struct nabla_context * ctx, struct nabla_tensor * t) {
    return nabla_view_2d(ctx, t, t->ne[0], t->ne[1] * t->ne[2], t->nb[1], 0);
}

struct nabla_tensor * tarn_dsv4_comp_state::get_state_kv(struct nabla_context * ctx, int32_t il) const {
    return state_rows_view(ctx, get_layer(il).kv);
}

struct nabla_tensor * tarn_dsv4_comp_state::get_state_score(struct nabla_context * ctx, int32_t il) const {
    return state_rows_view(ctx, get_layer(il).score);
}

// idxs number rows across all planes of the flattened view, so the same call can address live rows
// and snapshot rows.
struct nabla_tensor * tarn_dsv4_comp_state::write_kv(struct nabla_context * ctx, struct nabla_tensor * rows,
                                                     struct nabla_tensor * idxs, int32_t il) const {
    return nabla_set_rows(ctx, get_state_kv(ctx, il), rows, idxs);
}

struct nabla_tensor * tarn_dsv4_comp_state::write_score(struct nabla_context * ctx, struct nabla_tensor * rows,
                                                        struct nabla_tensor * idxs, int32_t il) const {
    return nabla_set_rows(ctx, get_state_score(ctx, il), rows, idxs);
}

void tarn_dsv4_comp_state::clear_plane(uint32_t p) {
    for (auto & l : layers) {
        zero_plane(l.kv, p);
        zero_plane(l.score, p);
    }
}

// Clears whole buffers instead of going plane by plane, which covers live and snapshot planes of
// every layer at once. Copies queued in copy_src and copy_dst are left alone.
void tarn_dsv4_comp_state::clear_all() {
    for (auto & e : bufs.entries) {
        if (e.buf.get() != nullptr) {
            nabla_backend_buffer_clear(e.buf.get(), 0);
        }
    }
}

void tarn_dsv4_comp_state::copy_live(uint32_t src, uint32_t dst) {
    for (auto & l : layers) {
        copy_plane(l.kv, src, dst);
        copy_plane(l.score, src, dst);
    }
}

// ---- per-layer maps ----

dsv4_layer_maps dsv4_build_layer_maps(uint32_t n_layer, const std::function<int32_t(uint32_t)> & key_source,
                                      const std::function<uint32_t(uint32_t)> & compress_ratio,
                                      const std::function<const void *(uint32_t)> & dev_of) {
    dsv4_layer_maps m;
    // Example: layers 1 to 3 are compressed and take their keys from layer 1; layer 1 is on device
    // A, layers 2 and 3 on device B. Then kv_src is 1 for all three. Layer 1 uses its own storage,
    // layer 2 becomes the mirror on B (comp_src 2), and layer 3 finds that mirror and shares it
    // (comp_src 2). On device A, layer 3 would have used layer 1 directly.
    m.kv_src.assign(n_layer, -1);
    m.comp_src.assign(n_layer, -1);
    for (uint32_t il = 0; il < n_layer; il++) {
        const int32_t src = key_source(il);
        m.kv_src[il] = src < 0 ? (int32_t) il : src;
        // An uncompressed layer keeps comp_src at -1 but still has its kv_src entry.
        if (compress_ratio(il) == 0) {
            continue;
        }
        m.comp_src[il] = src;
        if (src >= 0 && src != (int32_t) il && dev_of && dev_of((uint32_t) src) != dev_of(il)) {
            m.comp_src[il] = (int32_t) il;
            // Looks for a mirror that an earlier layer already set up for the same source on this
            // device. Only entries below il are settled, so the maps must be filled in ascending
            // layer order. Without a match the layer stays its own mirror.
            for (int32_t j = src + 1; j < (int32_t) il; j++) {
                if (m.comp_src[j] == j && m.kv_src[j] == src && dev_of((uint32_t) j) == dev_of(il)) {
                    m.comp_src[il] = j;
                    break;
                }
            }
        }
    }
    return m;
}

uint32_t dsv4_comp_cache_cells(uint32_t kv_size, uint32_t ratio) {
    // The ratio must not be 0. With kv_size 1000 and ratio 4 this gives 250 and then 256 cells;
    // kv_size 4100 gives 1025 and then 1280. A kv_size of 0 still yields 256.
    const uint32_t n = std::max<uint32_t>(1, (kv_size + ratio - 1) / ratio);
    return (n + 255) / 256 * 256;
}

// ---- module ----

tarn_kv_cache_dsv4::tarn_kv_cache_dsv4(const tarn_model & model, bool no_alloc, nabla_type type_k, nabla_type type_v,
                                       bool v_trans, bool offload, bool swa_full, bool unified, uint32_t kv_size,
                                       uint32_t n_seq_max, uint32_t n_ubatch, uint32_t n_rs_seq,
                                       const tarn_memory_layer_filter_cb & layer_filter,
                                       const tarn_memory_layer_reuse_cb & layer_reuse) :
    hparams_raw(model.hparams),
    hparams_csa(model.hparams), hparams_hca(model.hparams), hparams_lid(model.hparams), n_seq_max(n_seq_max),
    n_rs_seq(n_rs_seq), rs_pending(n_seq_max, 0), rs_depth(n_seq_max, 0) {
    (void) unified;   // every member gets one stream per sequence
    const tarn_hparams & hp = model.hparams;
    const bool v41 = tarn_arch_named(model.arch, {"deepseek41"});
    const uint32_t n_layer = hp.n_layer();
    const uint32_t hk = hp.n_embd_head_k(0);
    const uint32_t ik = hp.indexer_head_size;
    // The size test also keeps the unsigned subtraction from wrapping. A size of 3 with 4 heads
    // per n-gram gives a history of 2 tokens; with 0 heads the product is 0 and the history is
    // off.
    if (hp.ple_ngram_size > 1) {
        n_ngram_hist = (hp.ple_ngram_size - 1) * hp.ple_heads_per_ngram > 0 ? hp.ple_ngram_size - 1 : 0;
    }

    for (tarn_hparams * h : {&hparams_raw, &hparams_csa, &hparams_hca, &hparams_lid}) {
        h->n_layer_nextn = 0;
    }
    // every layer keeps its own raw window, whatever layer its compressed keys come from
    hparams_raw.kv_source_arr = tarn_hparams::identity_layers();
    hparams_raw.n_embd_head_k_mla_impl = hk;
    hparams_raw.n_embd_head_v_mla_impl = hk;

    TARN_LOG_INFO("%s: creating DSV4 raw KV cache\n", TAG);
    kv_raw = std::make_unique<tarn_kv_cache_iswa>(model, no_alloc, hparams_raw, type_k, type_v, v_trans, offload,
                                                  swa_full, false, kv_size, n_seq_max, n_ubatch, nullptr, layer_filter,
                                                  layer_reuse, tarn_memory_layer_share_cb());

    // A layer belongs to a kind when its compress_ratios entry equals that kind's ratio. Any other
    // nonzero value matches neither kind and gets no compressed storage.
    const uint32_t ratio_csa = v41 ? 2 : 4;
    const uint32_t ratio_hca = v41 ? 1 : 128;
    // The compressed caches keep every layer's own storage: the mirrors hold copies of their
    // source, so the caches must not treat key-sharing layers as storage-less.
    for (tarn_hparams * h : {&hparams_csa, &hparams_hca, &hparams_lid}) {
        h->kv_source_arr = tarn_hparams::identity_layers();
    }
    if (v41) {
        // Here the CSA and HCA keys use a single head whose width is the indexer head size plus
        // the normal head size, and filter_lid leaves the separate indexer cache without layers.
        for (tarn_hparams * h : {&hparams_csa, &hparams_hca}) {
            h->n_head_kv_arr.fill(1);
            h->n_embd_head_k_full = h->n_embd_head_v_full = ik + hk;
            h->n_embd_head_k_swa = h->n_embd_head_v_swa = ik + hk;
        }
    }
    // Has to follow the width changes above, because it reads the head size back from the edited
    // copies.
    for (tarn_hparams * h : {&hparams_csa, &hparams_hca}) {
        h->n_embd_head_k_mla_impl = h->n_embd_head_k(0);
        h->n_embd_head_v_mla_impl = h->n_embd_head_k(0);
    }
    hparams_lid.n_head_kv_arr.fill(1);
    hparams_lid.n_embd_head_k_full = hparams_lid.n_embd_head_v_full = ik;
    hparams_lid.n_embd_head_k_swa = hparams_lid.n_embd_head_v_swa = ik;
    hparams_lid.rope_type = 2;
    hparams_lid.n_embd_head_k_mla_impl = ik;
    hparams_lid.n_embd_head_v_mla_impl = ik;

    // Outside v41 each layer is its own key source, so mirrors can only arise with v41.
    auto key_source = [&](uint32_t il) -> int32_t { return v41 ? (int32_t) hp.kv_source(il) : (int32_t) il; };
    auto ratio_of = [&](uint32_t il) -> uint32_t { return hp.compress_ratios[il]; };
    std::function<const void *(uint32_t)> dev_of;
    // Left empty without offload, which dsv4_build_layer_maps takes as all layers sharing one
    // device, so it creates no mirrors.
    if (offload) {
        dev_of = [&model](uint32_t il) -> const void * { return tarn_model_dev_layer(&model, (int) il); };
    }
    const dsv4_layer_maps maps = dsv4_build_layer_maps(n_layer, key_source, ratio_of, dev_of);
    layer_kv_src = maps.kv_src;
    layer_comp_src = maps.comp_src;

    // The member caches walk every layer they know; layers beyond the maps get no compressed storage.
    auto admitted = [layer_filter](int32_t il) { return !layer_filter || layer_filter(il); };
    // Selects layers that own storage: sources and mirrors, but not layers that read another
    // layer's rows. It reads layer_comp_src, so the maps must be stored before any cache is built,
    // and the range check must come before the indexing.
    auto cache_filter = [this, admitted, ratio_of, n_layer](uint32_t ratio) {
        return [this, admitted, ratio_of, n_layer, ratio](int32_t il) {
            return il >= 0 && (uint32_t) il < n_layer && admitted(il) && ratio_of((uint32_t) il) == ratio &&
                   layer_comp_src[il] == il;
        };
    };
    const auto filter_csa = cache_filter(ratio_csa);
    const auto filter_hca = cache_filter(ratio_hca);
    const std::function<bool(int32_t)> filter_lid = [filter_csa, v41](int32_t il) { return !v41 && filter_csa(il); };
    // Under v41 only source layers get compressor state. A mirror has key storage but no state,
    // since its rows are copied from the source rather than compressed again.
    auto state_filter = [admitted, ratio_of, key_source, v41, n_layer](uint32_t ratio) {
        return [=](int32_t il) {
            return il >= 0 && (uint32_t) il < n_layer && admitted(il) && ratio_of((uint32_t) il) == ratio &&
                   (!v41 || key_source((uint32_t) il) == il);
        };
    };
    const std::function<bool(int32_t)> sfilter_csa = state_filter(ratio_csa);
    const std::function<bool(int32_t)> sfilter_hca = state_filter(ratio_hca);

    struct kind {
        const char * log;
        tarn_hparams * hp;
        uint32_t ratio;
        std::function<bool(int32_t)> filter;
        std::unique_ptr<tarn_kv_cache> * dst;
    };
    const kind kinds[] = {
        {"%s: creating DSV4 CSA compressed KV cache, size = %u cells\n", &hparams_csa, ratio_csa, filter_csa, &kv_csa},
        {"%s: creating DSV4 HCA compressed KV cache, size = %u cells\n", &hparams_hca, ratio_hca, filter_hca, &kv_hca},
        {"%s: creating DSV4 lightning-indexer KV cache, size = %u cells\n", &hparams_lid, ratio_csa, filter_lid,
         &kv_lid},
    };
    for (const auto & k : kinds) {
        // Logs the cell count before it is rounded up to a multiple of 256: for kv_size 1000 and
        // ratio 4 the line says 250 while the cache gets 256.
        TARN_LOG_INFO(k.log, TAG, std::max<uint32_t>(1, (kv_size + k.ratio - 1) / k.ratio));
        *k.dst = std::make_unique<tarn_kv_cache>(model, no_alloc, *k.hp, type_k, type_v, v_trans, offload, false,
                                                 dsv4_comp_cache_cells(kv_size, k.ratio), n_seq_max, 0,
                                                 TARN_SWA_TYPE_NONE, nullptr, k.filter, tarn_kv_cache::layer_reuse_cb(),
                                                 tarn_kv_cache::layer_share_cb(), "", false);
    }

    const uint32_t ik2 = 2 * ik;
    TARN_LOG_INFO("%s: creating DSV4 CSA compressor state\n", TAG);
    // Outside v41 the state has 8 rows for a ratio of 4, so it spans two blocks, each row twice
    // the head size wide. With v41 it has 2 rows, one block, of the plain head size.
    comp_csa = std::make_unique<tarn_dsv4_comp_state>("csa", model, no_alloc, offload, false, n_seq_max, ratio_csa,
                                                      v41 ? ratio_csa : 2 * ratio_csa, v41 ? hk : 2 * hk, n_rs_seq,
                                                      sfilter_csa);
    TARN_LOG_INFO("%s: creating DSV4 HCA compressor state\n", TAG);
    comp_hca = std::make_unique<tarn_dsv4_comp_state>("hca", model, no_alloc, offload, false, n_seq_max, ratio_hca,
                                                      ratio_hca, hk, n_rs_seq, sfilter_hca);
    TARN_LOG_INFO("%s: creating DSV4 lightning-indexer compressor state\n", TAG);
    // The literal 4 and 8 match the non-v41 CSA ratio and row count. With v41 the filter rejects
    // every layer, but the object still exists, so loops over the three states need no null check.
    comp_lid = std::make_unique<tarn_dsv4_comp_state>("lid", model, no_alloc, offload, false, n_seq_max, 4, 8, ik2,
                                                      n_rs_seq, filter_lid);

    std::fill(rs_pending.begin(), rs_pending.end(), 0u);
    std::fill(rs_depth.begin(), rs_depth.end(), 0u);
}

tarn_kv_cache_dsv4::~tarn_kv_cache_dsv4() {
    // Releases the members in the reverse of their construction order.
    comp_lid.reset();
    comp_hca.reset();
    comp_csa.reset();
    kv_lid.reset();
    kv_hca.reset();
    kv_csa.reset();
    kv_raw.reset();
}

// Returns -1 both for a layer outside the maps and for one without compression, so callers need
// only one test.
int32_t tarn_kv_cache_dsv4::get_comp_layer(int32_t il) const {
    return il >= 0 && (size_t) il < layer_comp_src.size() ? layer_comp_src[il] : -1;
}

tarn_pos tarn_kv_cache_dsv4::seq_pos_min(tarn_seq_id seq_id) const { return seq_pos_max(seq_id); }

tarn_pos tarn_kv_cache_dsv4::seq_pos_max(tarn_seq_id seq_id) const {
    if (seq_id < 0 || (uint32_t) seq_id >= n_seq_max) {
        return -1;
    }
    return kv_raw->seq_pos_max(seq_id);
}

void tarn_kv_cache_dsv4::seq_add(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1, tarn_pos shift) {
    kv_raw->seq_add(seq_id, p0, p1, shift);
}

void tarn_kv_cache_dsv4::seq_div(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1, int d) {
    kv_raw->seq_div(seq_id, p0, p1, d);
}

// Members that share a buffer type are summed under one key, so each entry is the total for that
// memory.
std::map<nabla_backend_buffer_type_t, size_t> tarn_kv_cache_dsv4::memory_breakdown() const {
    std::map<nabla_backend_buffer_type_t, size_t> r = kv_raw->memory_breakdown();
    add_breakdown(r, kv_csa->memory_breakdown());
    add_breakdown(r, kv_hca->memory_breakdown());
    add_breakdown(r, kv_lid->memory_breakdown());
    add_breakdown(r, tarn_memory_buffers_breakdown(comp_csa->bufs));
    add_breakdown(r, tarn_memory_buffers_breakdown(comp_hca->bufs));
    add_breakdown(r, tarn_memory_buffers_breakdown(comp_lid->bufs));
    return r;
}

void tarn_kv_cache_dsv4::refresh_mirrors() {
    if (!mirrors_stale) {
        return;
    }
    // The flag is dropped first, so later calls cost nothing until it is set again.
    mirrors_stale = false;
    for (tarn_kv_cache * kv : {kv_csa.get(), kv_hca.get(), kv_lid.get()}) {
        for (uint32_t il : kv->get_layer_ids()) {
            // What remains are mirrors: layers that own storage but take their keys from another
            // layer. The source must have storage in the same cache, as the assert below demands.
            // The copy takes the whole tensor, hence all streams.
            if (il >= layer_kv_src.size() || layer_kv_src[il] == (int32_t) il) {
                continue;
            }
            struct nabla_tensor * t_src = kv->get_k_tensor(layer_kv_src[il]);
            struct nabla_tensor * t_dst = kv->get_k_tensor((int32_t) il);
            NABLA_ASSERT(t_src != nullptr && t_dst != nullptr);
            NABLA_ASSERT(t_src->type == t_dst->type && nabla_are_same_shape(t_src, t_dst));
            if (has_data(t_src) && has_data(t_dst)) {
                nabla_backend_tensor_copy(t_src, t_dst);
            }
        }
    }
}

void tarn_kv_cache_dsv4::commit_rollback_budget(const tarn_ubatch & ub) {
    if (n_rs_seq == 0) {
        return;
    }
    // A token shared by several sequences counts once for each of them.
    std::vector<uint32_t> count(n_seq_max, 0);
    for (uint32_t i = 0; i < ub.n_tokens; i++) {
        for (int32_t k = 0; k < ub.n_seq_id[i]; k++) {
            const tarn_seq_id s = ub.seq_id[i][k];
            if (s >= 0 && (uint32_t) s < n_seq_max) {
                count[s]++;
            }
        }
    }
    for (uint32_t s = 0; s < n_seq_max; s++) {
        // The budget reaches back into the latest micro-batch only: with n_rs_seq 4, a micro-batch
        // of 10 tokens allows 4 and one of 3 tokens allows 3. Clearing rs_pending lets seq_rm
        // accept a rollback again. Sequences without tokens here keep both values.
        if (count[s] > 0) {
            rs_pending[s] = 0;
            rs_depth[s] = std::min(n_rs_seq, count[s]);
        }
    }
}

// ---- sequence operations ----

void tarn_kv_cache_dsv4::dsv4_clear_seq(tarn_seq_id seq_id) {
    // The raw cache is not touched; callers must clear it themselves, or raw cells would remain
    // without their compressed rows.
    tarn_kv_cache * caches[] = {kv_csa.get(), kv_hca.get(), kv_lid.get()};
    tarn_dsv4_comp_state * states[] = {comp_csa.get(), comp_hca.get(), comp_lid.get()};
    if (seq_id < 0) {
        for (tarn_kv_cache * kv : caches) {
            kv->clear(true);
        }
        for (tarn_dsv4_comp_state * st : states) {
            st->clear_all();
        }
        std::fill(rs_pending.begin(), rs_pending.end(), 0u);
        std::fill(rs_depth.begin(), rs_depth.end(), 0u);
        return;
    }
    NABLA_ASSERT((uint32_t) seq_id < n_seq_max);
    for (tarn_kv_cache * kv : caches) {
        kv->seq_rm(seq_id, -1, -1);
        // Removing the cells is not relied on to erase the keys, so the sequence's plane is zeroed
        // too. The sequence id serves as the plane number because these caches have one stream per
        // sequence.
        for (uint32_t il : kv->get_layer_ids()) {
            zero_plane(kv->get_k_tensor((int32_t) il), (uint32_t) seq_id);
        }
    }
    for (tarn_dsv4_comp_state * st : states) {
        NABLA_ASSERT((uint32_t) seq_id < st->n_stream);
        // Step 0 is the live plane, the others are snapshots. With 4 streams and rs_seq 2,
        // sequence 1 clears planes 1, 5 and 9.
        for (uint32_t i = 0; i <= st->rs_seq; i++) {
            st->clear_plane((uint32_t) seq_id + i * st->n_stream);
        }
    }
    rs_pending[seq_id] = 0;
    rs_depth[seq_id] = 0;
}

void tarn_kv_cache_dsv4::clear(bool data) {
    // The data flag matters for the raw cache only; the compressed caches and states are zeroed
    // whatever its value.
    kv_raw->clear(data);
    dsv4_clear_seq(-1);
}

bool tarn_kv_cache_dsv4::seq_rm(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1) {
    // A range with an end is refused: a compressed row folds several positions, so single ones
    // cannot be cut out of it.
    if (p1 >= 0) {
        return false;
    }
    // Whole-sequence removal. The raw cache goes first, and the compressed members are cleared
    // only if it agreed, so a refusal leaves them all unchanged. A negative seq_id passed on from
    // here clears every sequence.
    if (p0 <= 0) {
        const bool r = kv_raw->seq_rm(seq_id, p0, p1);
        if (r) {
            dsv4_clear_seq(seq_id);
        }
        return r;
    }
    if (seq_id < 0 || (uint32_t) seq_id >= n_seq_max) {
        return false;
    }
    const tarn_pos m = kv_raw->seq_pos_max(seq_id);
    // No raw token lies at or after p0, so only compressed rows from there on are trimmed.
    // Positions are divided by the ratio: p0 = 10 with ratio 4 removes from row 2, which covers
    // positions 8 to 11. Each call stands left of && r, so all members are trimmed even after one
    // has failed.
    if (m < p0) {
        bool r = kv_raw->seq_rm(seq_id, p0, -1);
        r = kv_csa->seq_rm(seq_id, p0 / (tarn_pos) comp_csa->ratio, -1) && r;
        r = kv_hca->seq_rm(seq_id, p0 / (tarn_pos) comp_hca->ratio, -1) && r;
        r = kv_lid->seq_rm(seq_id, p0 / (tarn_pos) comp_lid->ratio, -1) && r;
        return r;
    }
    // Number of trailing tokens to take back. If the last position is 99 and p0 is 97, e is 3,
    // which needs rs_depth of at least 3 and no rollback still pending.
    const tarn_pos e = m + 1 - p0;
    if (e < 1 || (tarn_pos) rs_depth[seq_id] < e || rs_pending[seq_id] != 0) {
        return false;
    }
    const bool r = kv_raw->seq_rm(seq_id, p0, p1);
    if (r) {
        // Only raw cells are removed at this point. The compressed state stays as it is and the
        // count is recorded; further rollbacks are refused until commit_rollback_budget or a clear
        // resets it.
        rs_pending[seq_id] = (uint32_t) e;
    }
    return r;
}

void tarn_kv_cache_dsv4::seq_cp(tarn_seq_id seq_id_src, tarn_seq_id seq_id_dst, tarn_pos p0, tarn_pos p1) {
    if (!(p0 <= 0 && p1 < 0)) {
        NABLA_ABORT("DSV4 only supports full sequence copies");
    }
    kv_raw->seq_cp(seq_id_src, seq_id_dst, p0, p1);
    for (tarn_kv_cache * kv : {kv_csa.get(), kv_hca.get(), kv_lid.get()}) {
        kv->seq_cp(seq_id_src, seq_id_dst, -1, -1);
    }
    for (tarn_dsv4_comp_state * st : {comp_csa.get(), comp_hca.get(), comp_lid.get()}) {
        // These checks also reject negative ids, which would otherwise turn into huge plane
        // numbers.
        NABLA_ASSERT(seq_id_src >= 0 && (uint32_t) seq_id_src < st->n_stream);
        NABLA_ASSERT(seq_id_dst >= 0 && (uint32_t) seq_id_dst < st->n_stream);
        if (seq_id_src != seq_id_dst) {
            // The target's old live and snapshot planes are wiped now, while the copy of the
            // source state is only queued as a pair in copy_src and copy_dst. The state copy is
            // therefore not done when seq_cp returns.
            for (uint32_t i = 0; i <= st->rs_seq; i++) {
                st->clear_plane((uint32_t) seq_id_dst + i * st->n_stream);
            }
            st->copy_src.push_back(seq_id_src);
            st->copy_dst.push_back(seq_id_dst);
        }
    }
    // The target's snapshots have just been zeroed, so it has nothing to roll back to until its
    // next micro-batch is committed.
    if (seq_id_src != seq_id_dst) {
        rs_pending[seq_id_dst] = 0;
        rs_depth[seq_id_dst] = 0;
    }
}

void tarn_kv_cache_dsv4::seq_keep(tarn_seq_id seq_id) {
    NABLA_ASSERT(seq_id >= 0 && (uint32_t) seq_id < n_seq_max);
    kv_raw->seq_keep(seq_id);
    for (uint32_t i = 0; i < n_seq_max; i++) {
        if ((tarn_seq_id) i != seq_id) {
            // The other sequences are removed from the raw cache and from the compressed members
            // together, which also resets their rollback budget. The kept sequence's compressed
            // state and budget stay untouched.
            kv_raw->seq_rm((tarn_seq_id) i, -1, -1);
            dsv4_clear_seq((tarn_seq_id) i);
        }
    }
}

void tarn_memory_install_dsv4(tarn_memory_constructors & t) {
    t.kv_cache_dsv4 = [](const tarn_model & model, bool no_alloc, nabla_type type_k, nabla_type type_v, bool v_trans,
                         bool offload, bool swa_full, bool unified, uint32_t kv_size, uint32_t n_seq_max,
                         uint32_t n_ubatch, uint32_t n_rs_seq, const tarn_memory_layer_filter_cb & filter,
                         const tarn_memory_layer_reuse_cb & reuse) -> tarn_memory_i * {
        // The caller receives a plain pointer and takes over ownership.
        return new tarn_kv_cache_dsv4(model, no_alloc, type_k, type_v, v_trans, offload, swa_full, unified, kv_size,
                                      n_seq_max, n_ubatch, n_rs_seq, filter, reuse);
    };
}
