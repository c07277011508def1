// The expert cache at computation time: views of cached tensors and copies of held experts for
// batches that compute from the host weights.
#include "tarn-moe-cache.h"

#include "nabla-backend.h"

// Serves expert weights from the device cache, finding a host tensor's bank through a map keyed by
// the tensor pointer. cache_view returns null for an unknown tensor, while copy_from_cache returns
// how many experts it copied from first on, with 0 meaning that the caller must get that expert
// elsewhere.
nabla_tensor * tarn_moe_cache::cache_view(const nabla_tensor * t) const {
    auto it = pimpl->bank_views.find(t);
    return it == pimpl->bank_views.end() ? nullptr : it->second.view;
}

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
    // Extends the run while the next expert sits in the next slot, so one copy covers it. Slots 9,
    // 10, 3 for experts 4, 5, 6 give n = 2. last is inclusive.
    while (first + n <= last && slots[first + n] < g.n_slots && slots[first + n] == s + n) {
        n++;
    }
    nabla_tensor * bank = g.banks[k];
    nabla_reset(c.view_ctx);
    // The source offset counts slots and the destination offset counts experts, since dst keeps
    // the full expert order.
    nabla_tensor * from = nabla_view_3d(c.view_ctx, bank, bank->ne[0], bank->ne[1], n, bank->nb[1], bank->nb[2],
                                        (size_t) s * bank->nb[2]);
    nabla_tensor * to =
        nabla_view_3d(c.view_ctx, dst, dst->ne[0], dst->ne[1], n, dst->nb[1], dst->nb[2], (size_t) first * dst->nb[2]);
    nabla_backend_view_init(from);
    nabla_backend_view_init(to);
    nabla_backend_tensor_copy_async(backend, backend, from, to);
    c.large_batch_experts += (uint64_t) n;
    c.large_batch_bytes += nabla_nbytes(from);
    return n;
}
