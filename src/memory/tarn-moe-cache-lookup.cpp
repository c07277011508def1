// The expert cache in the graph and during computation: slot lookups of MoE blocks, the merge of
// the cache's products with the CPU's, the placement and upload of selected experts when the
// scheduler copies a slot map, and copies of held experts for batches that use the host weights.
#include "tarn-moe-cache.h"

#include "nabla-backend.h"
#include "nabla-sched.h"
#include "loader/tarn-adapter.h"
#include "graph/tarn-graph-context.h"
#include "loader/tarn-model.h"

#include <algorithm>
#include <cstring>

namespace {

// The most tokens a lookup serves; larger batches compute from the host weights.
constexpr int64_t MAX_LOOKUP_TOKENS = 32;

// Decides whether the CPU may take a share of this block's misses. A refusal only drops that
// share: build_lookup falls back to the plain slot map, and handle_input_copy then uploads each
// miss.
bool cpu_part_possible(const tarn_moe_cache::impl & c, const llm_graph_context & g, const moe_cache_block & block,
                       const moe_cache_layer & l, int64_t n_tokens) {
    if (block.weights_on_input || l.cpu_map == nullptr) {
        return false;
    }
    if (g.loras != nullptr && !g.loras->empty()) {
        return false;
    }
    const auto & folded = g.model->hadamard.folded;
    for (const nabla_tensor * w : {block.up, block.gate, block.down, block.gate_up}) {
        if (w != nullptr && folded.count(w) != 0) {
            return false;
        }
    }
    // micro-batches that a device would rather compute from the host weights itself stay there
    nabla_tensor probe;
    // With the rest zeroed, the backends judge a product known only by its op, its experts per
    // token and its token count.
    memset(&probe, 0, sizeof(probe));
    probe.op = NABLA_OP_MUL_MAT_ID;
    probe.ne[0] = 1;
    probe.ne[1] = c.n_expert_used;
    probe.ne[2] = n_tokens;
    probe.ne[3] = 1;
    for (const moe_cache_device & d : c.devices) {
        if (nabla_backend_offload_op(d.backend, &probe)) {
            return false;
        }
    }
    return true;
}

}   // namespace

// The keys are the model's own weight tensors, so null means that this weight has no bank.
nabla_tensor * tarn_moe_cache::cache_view(const nabla_tensor * t) const {
    auto it = pimpl->bank_views.find(t);
    return it == pimpl->bank_views.end() ? nullptr : it->second.view;
}

// Adds a row lookup to the graph that turns expert ids into bank slots. No expert is placed here:
// the slot map gets its values in handle_input_copy, when the scheduler copies it. An empty result
// means the block cannot use the cache.
moe_cache_lookup tarn_moe_cache::build_lookup(const llm_graph_context & g, const moe_cache_block & block,
                                              nabla_tensor * ids) {
    impl & c = *pimpl;
    const int32_t il = block.il;
    if (ids == nullptr || il < 0 || (size_t) il >= c.layers.size() || c.layers[il].group < 0) {
        return {};
    }
    const moe_cache_layer & l = c.layers[il];
    const moe_cache_group & grp = c.groups[l.group];
    nabla_backend_t backend = c.devices[grp.id].backend;
    const int64_t n_used = ids->ne[0];
    const int64_t n_tokens = ids->ne[1];
    // Every expert selected by one call must hold a slot at the same time, or the policy's update
    // fails and the copy aborts. The worst case is all ids distinct: 4 tokens with 8 experts each
    // need 32 slots, or n_expert if that is smaller.
    if (n_tokens < 1 || n_tokens > MAX_LOOKUP_TOKENS ||
        std::min<int64_t>(n_tokens * n_used, grp.policy.n_expert) > grp.n_slots) {
        return {};
    }
    const bool cpu_part = cpu_part_possible(c, g, block, l, n_tokens);
    NABLA_ASSERT(!cpu_part || l.slot_map_cpu != nullptr);
    // The choice of tensor is also a message: handle_input_copy finds it in slot_map_owners and
    // learns from it whether misses may go to the CPU.
    nabla_tensor * source = cpu_part ? l.slot_map_cpu : l.slot_map;
    if (source == nullptr) {
        return {};
    }

    // every product must run from the cache's views on the device
    for (nabla_tensor * w : {block.up, block.gate, block.down, block.gate_up}) {
        if (w == nullptr) {
            continue;
        }
        auto it = c.bank_views.find(w);
        if (it == c.bank_views.end()) {
            return {};
        }
        nabla_tensor * view = it->second.view;
        // view_ctx has room for two tensors, just the input and the product of one probe, so it is
        // emptied before each weight.
        nabla_reset(c.view_ctx);
        // The down product takes a separate input row for each selected expert, while the others
        // share one row per token.
        nabla_tensor * b =
            nabla_new_tensor_3d(c.view_ctx, NABLA_TYPE_F32, view->ne[0], w == block.down ? n_used : 1, n_tokens);
        nabla_tensor * probe = nabla_mul_mat_id(c.view_ctx, view, b, ids);
        if (!nabla_backend_supports_op(backend, probe)) {
            return {};
        }
    }

    // handle_input_copy relies on this shape: it expects the lookup's ids to be a reshape and
    // reads n_used and n_tokens from the reshape's source.
    nabla_tensor * dense = nabla_is_contiguous(ids) ? ids : nabla_cont(g.ctx0, ids);
    nabla_tensor * flat = nabla_reshape_1d(g.ctx0, dense, n_used * n_tokens);
    // The map has one value per row and one row per expert, so fetching row 5 yields the slot of
    // expert 5.
    nabla_tensor * slots = nabla_get_rows(g.ctx0, source, flat);
    if (!nabla_backend_supports_op(backend, slots)) {
        return {};
    }
    // computed in a split of the device, so that the slot map becomes that split's input
    if (g.sched != nullptr) {
        nabla_backend_sched_set_tensor_backend(g.sched, slots, backend);
    }
    g.cb(slots, "ffn_moe_slots", il);
    nabla_graph_expand(g.gf, slots);

    moe_cache_lookup out;
    out.il = il;
    out.slots = nabla_reshape_2d(g.ctx0, slots, n_used, n_tokens);
    // The CPU map gives an expert its own id when the CPU computes it and -1 otherwise, so the
    // same flat ids serve both lookups.
    if (cpu_part) {
        out.cpu_ids = nabla_reshape_2d(g.ctx0, nabla_get_rows(g.ctx0, l.cpu_map, flat), n_used, n_tokens);
    }
    return out;
}

// Builds the product from the bank and, when the lookup has CPU ids, adds the same product built
// from the host weights. The flag passed to build_product tells the two sides apart.
nabla_tensor * tarn_moe_cache::build_merged(const llm_graph_context & g, const moe_cache_lookup & lookup,
                                            nabla_tensor * input, nabla_tensor * extra,
                                            moe_cache_product_fn build_product, void * user_data) {
    NABLA_ASSERT(lookup.slots != nullptr);
    nabla_tensor * r = build_product(input, extra, lookup.slots, true, user_data);
    if (lookup.cpu_ids != nullptr) {
        // the cache side, lookup included, comes before the CPU side that reads the CPU map
        nabla_graph_expand(g.gf, r);
        nabla_tensor * cpu = build_product(input, extra, lookup.cpu_ids, false, user_data);
        // bank rows from n_slots on are zero and the CPU product of id -1 is zero: each expert
        // counts once
        r = nabla_add(g.ctx0, r, cpu);
        g.cb(r, "ffn_moe_down_merged", lookup.il);
    }
    return r;
}

// Runs the cache for one layer while the scheduler copies a split's inputs: reads the selected
// ids, lets the policy place them, queues the uploads and fills dst with the new slot map. False
// means src is no slot map and nothing was done.
bool tarn_moe_cache::handle_input_copy(nabla_backend_t backend, const nabla_tensor * src, nabla_tensor * dst,
                                       nabla_cgraph * split) {
    impl & c = *pimpl;
    auto owner = c.slot_map_owners.find(src);
    if (owner == c.slot_map_owners.end()) {
        return false;
    }
    const int32_t il = owner->second.layer;
    const bool is_cpu = owner->second.is_cpu;
    moe_cache_layer & l = c.layers[il];
    moe_cache_group & grp = c.groups[l.group];
    NABLA_ASSERT(backend == c.devices[grp.id].backend);

    // The lookup is recognised by reading dst, the split's copy of the map; its second source
    // holds the expert ids.
    nabla_tensor * lookup = nullptr;
    const int n_nodes = nabla_graph_n_nodes(split);
    for (int i = 0; i < n_nodes && lookup == nullptr; i++) {
        nabla_tensor * node = nabla_graph_node(split, i);
        if (node->op == NABLA_OP_GET_ROWS && node->src[0] == dst) {
            lookup = node;
        }
    }
    NABLA_ASSERT(lookup != nullptr);
    const nabla_tensor * sel = lookup->src[1];
    // Inputs are copied before the split runs, so ids computed inside it would not exist yet and
    // stale ones would be read.
    for (int i = 0; i < n_nodes; i++) {
        const nabla_tensor * node = nabla_graph_node(split, i);
        if (node == sel || (sel->view_src != nullptr && node == sel->view_src)) {
            NABLA_ABORT("the experts of layer %d are selected in the same split as their MoE cache lookup", il);
        }
    }
    NABLA_ASSERT(nabla_is_contiguous(sel));
    NABLA_ASSERT(sel->op == NABLA_OP_RESHAPE);
    const int32_t n_used = (int32_t) sel->src[0]->ne[0];
    const int32_t n_tokens = (int32_t) sel->src[0]->ne[1];

    // the ids were computed by an earlier split: reading them back orders the uploads after it
    c.ids.resize((size_t) nabla_nelements(sel));
    nabla_backend_tensor_get_async(backend, sel, c.ids.data(), 0, nabla_nbytes(sel));
    nabla_backend_synchronize(backend);

    // A record is the layer, the experts per token and the id count, then the ids. Layer 3 with 4
    // tokens of 8 experts starts with 3, 8, 32.
    if (c.trace != nullptr) {
        const int32_t head[3] = {il, n_used, (int32_t) c.ids.size()};
        fwrite(head, sizeof(int32_t), 3, c.trace);
        fwrite(c.ids.data(), sizeof(int32_t), c.ids.size(), c.trace);
    }

    // While the group still has empty slots, misses are uploaded to fill them. Later the rate
    // counts in 65536ths and the remainder is carried: at 16384, three misses give 49152 and no
    // CPU expert, and the next three give 98304, hence one, with 32768 carried on.
    const int32_t rate = is_cpu && grp.policy.filled == grp.n_slots ? c.cpu_rate : 0;
    int32_t hits = 0;
    // Besides filling the two lists, this rewrites the layer's slot map in place, since the
    // policy's slot array is that tensor's data.
    if (!grp.policy.update(il, c.ids.data(), c.ids.size(), n_tokens, n_used, c.n_cpu_slots, {rate, &l.cpu_carry},
                           c.uploads, c.cpu_assignments, hits)) {
        NABLA_ABORT("the MoE cache is too small for the experts selected in layer %d", il);
    }

    if (is_cpu) {
        int32_t * cpu_map = (int32_t *) l.cpu_map->data;
        // Only the entries marked by the previous call are reset, which keeps the map at -1 for
        // all experts not assigned now.
        for (int32_t e : l.cpu_marked) {
            cpu_map[e] = -1;
        }
        l.cpu_marked.clear();
        for (const auto & a : c.cpu_assignments) {
            cpu_map[a.first] = a.first;
            l.cpu_marked.push_back(a.first);
        }
    }

    // neighbouring experts bound for neighbouring slots travel in one copy
    uint64_t bytes = 0;
    for (size_t k = 0; k < l.tensors.size(); k++) {
        const nabla_tensor * t = l.tensors[k];
        nabla_tensor * bank = grp.banks[k];
        const size_t b = t->nb[2];
        // The policy lists uploads by ascending expert, which lets runs form. With (4,10), (5,11),
        // (7,12) the first copy moves two experts to slot 10 and the second moves expert 7 to slot
        // 12.
        for (size_t i = 0; i < c.uploads.size();) {
            size_t n = 1;
            while (i + n < c.uploads.size() && c.uploads[i + n].first == c.uploads[i].first + (int32_t) n &&
                   c.uploads[i + n].second == c.uploads[i].second + (int32_t) n) {
                n++;
            }
            nabla_backend_tensor_set_async(backend, bank, (const uint8_t *) t->data + (size_t) c.uploads[i].first * b,
                                           (size_t) c.uploads[i].second * b, n * b);
            bytes += n * b;
            i += n;
        }
    }

    // With 8 experts per token, 64 ids still count as small and 72 as large.
    moe_cache_stats & st = c.ids.size() > (size_t) 8 * (size_t) c.n_expert_used ? c.stats_large : c.stats_small;
    st.hits += (uint64_t) hits;
    st.misses += c.uploads.size() + c.cpu_assignments.size();
    st.misses_cpu += c.cpu_assignments.size();
    st.uploaded_bytes += bytes;

    // The data comes from slot_map even when src is the CPU variant, whose own contents are not
    // used. Queued after the uploads, it points at rows already on their way.
    nabla_backend_tensor_set_async(backend, dst, l.slot_map->data, 0, nabla_nbytes(l.slot_map));
    return true;
}

// Copies the run of held experts that starts at first and returns its length, or 0 when first is
// not held or the cache cannot serve this backend. The policy's clocks and scores stay untouched.
int32_t tarn_moe_cache::copy_from_cache(nabla_backend_t backend, const nabla_tensor * src, nabla_tensor * dst,
                                        int32_t first, int32_t last) {
    impl & c = *pimpl;
    auto it = c.bank_views.find(src);
    if (it == c.bank_views.end() || first < 0 || last < first) {
        return 0;
    }
    const int32_t il = it->second.layer;
    const int32_t k = it->second.index;
    const moe_cache_layer & l = c.layers[il];
    if (l.group < 0) {
        return 0;
    }
    moe_cache_group & g = c.groups[l.group];
    const int32_t * slots = (size_t) il < g.policy.slot_arrays.size() ? g.policy.slot_arrays[il] : nullptr;
    if (backend != c.devices[g.id].backend || slots == nullptr || last >= g.policy.n_expert) {
        return 0;
    }
    const int32_t s = slots[first];
    if (s >= g.n_slots) {
        return 0;   // not cached, or a CPU column
    }
    int32_t n = 1;
    // The bound on the slot matters beside the adjacency test: with 40 slots, an expert in slot 39
    // followed by an uncached one reads 39, 40, which looks like a run because 40 marks "not
    // cached".
    while (first + n <= last && slots[first + n] < g.n_slots && slots[first + n] == s + n) {
        n++;
    }
    nabla_tensor * bank = g.banks[k];
    nabla_reset(c.view_ctx);
    nabla_tensor * from = nabla_view_3d(c.view_ctx, bank, bank->ne[0], bank->ne[1], n, bank->nb[1], bank->nb[2],
                                        (size_t) s * bank->nb[2]);
    // In dst each expert keeps its own index, unlike in the bank, where its row is the slot.
    nabla_tensor * to =
        nabla_view_3d(c.view_ctx, dst, dst->ne[0], dst->ne[1], n, dst->nb[1], dst->nb[2], (size_t) first * dst->nb[2]);
    nabla_backend_view_init(from);
    nabla_backend_view_init(to);
    nabla_backend_tensor_copy_async(backend, backend, from, to);
    c.large_batch_experts += (uint64_t) n;
    c.large_batch_bytes += nabla_nbytes(from);
    return n;
}

// Fills experts first to last, both included, taking what it can from the cache and the gaps
// between from host memory.
void tarn_moe_copy_expert_run(tarn_moe_cache * cache, nabla_backend_t backend, const nabla_tensor * src,
                              nabla_tensor * dst, int32_t first, int32_t last) {
    const size_t stride = src->nb[2];
    const int64_t n_expert = src->ne[2];
    // experts a..b from host memory; the tail past the run only where nothing else is written there
    auto host_copy = [&](int32_t a, int32_t b) {
        const size_t offset = (size_t) a * stride;
        size_t size = (size_t) (b - a + 1) * stride;
        // The extra bytes are the start of expert b + 1, so the tensor's last expert gets none:
        // the source ends there.
        if (b == last && b != n_expert - 1) {
            size += std::min<size_t>(stride, 512);
        }
        nabla_backend_tensor_set_async(backend, dst, (const uint8_t *) src->data + offset, offset, size);
    };
    if (cache == nullptr) {
        host_copy(first, last);
        return;
    }
    int32_t pending = first;   // first expert not yet copied
    // For experts 2 to 7 with 4 and 5 in neighbouring slots, the cache copies 4 and 5, the host
    // copies 2 and 3, and the rest, 6 and 7, follows after the loop.
    for (int32_t e = first; e <= last;) {
        const int32_t n = cache->copy_from_cache(backend, src, dst, e, last);
        if (n == 0) {
            e++;
            continue;
        }
        if (pending < e) {
            host_copy(pending, e - 1);
        }
        e += n;
        pending = e;
    }
    if (pending <= last) {
        host_copy(pending, last);
    }
}
