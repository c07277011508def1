// The expert cache: which layers it serves, how its budget becomes slots, its tensors and buffers,
// its trace file and statistics.
#include "tarn-moe-cache.h"

#include "graph/tarn-alloc.h"
#include "base/tarn-impl.h"
#include "loader/tarn-model.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// Integrated GPUs count as well; a null device does not.
bool is_gpu_dev(nabla_backend_dev_t dev) {
    if (dev == nullptr) {
        return false;
    }
    const enum nabla_backend_dev_type t = nabla_backend_dev_type(dev);
    return t == NABLA_BACKEND_DEVICE_TYPE_GPU || t == NABLA_BACKEND_DEVICE_TYPE_IGPU;
}

// The buffer test comes first because a tensor without a buffer has no usage or location to ask
// for.
bool is_host_weight(const nabla_tensor * t) {
    return t->buffer != nullptr && nabla_backend_buffer_get_usage(t->buffer) == NABLA_BACKEND_BUFFER_USAGE_WEIGHTS &&
           nabla_backend_buffer_is_host(t->buffer);
}

// Layers may share banks only if this holds: tensors are compared position by position, and equal
// type, shape and expert stride mean that a bank row fits the expert of either layer.
bool same_signature(const std::vector<nabla_tensor *> & a, const std::vector<nabla_tensor *> & b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i]->type != b[i]->type || a[i]->nb[2] != b[i]->nb[2]) {
            return false;
        }
        for (int d = 0; d < NABLA_MAX_DIMS; d++) {
            if (a[i]->ne[d] != b[i]->ne[d]) {
                return false;
            }
        }
    }
    return true;
}

// The layer's signature when the cache can serve it: non-empty and made of host weights.
std::vector<nabla_tensor *> cacheable_signature(const tarn_model & model, int il) {
    // A single tensor outside host memory rules out the whole layer, because an expert is cached
    // with all of its tensors or not at all.
    std::vector<nabla_tensor *> sig = tarn_moe_cache_signature(model, il);
    for (nabla_tensor * t : sig) {
        if (!is_host_weight(t)) {
            return {};
        }
    }
    return sig;
}

// Rounds up to a multiple of a: 100 with an alignment of 64 becomes 128. An alignment of 0 leaves
// the size as it is.
uint64_t align_up(uint64_t n, uint64_t a) { return a == 0 ? n : (n + a - 1) / a * a; }

// Each tensor has a bank of its own, so the rounding applies per tensor and not to the sum: 3 rows
// of 100 bytes at an alignment of 256 take 512 bytes for that tensor.
uint64_t bank_bytes(const std::vector<nabla_tensor *> & sig, int64_t rows, uint64_t align) {
    uint64_t total = 0;
    for (const nabla_tensor * t : sig) {
        total += align_up((uint64_t) rows * t->nb[2], align);
    }
    return total;
}

template <typename T> void put(FILE * f, T v) { fwrite(&v, sizeof(v), 1, f); }

// The context holds tensor descriptions only; the data gets its buffer later. It has room for
// exactly the number of tensors asked for, so callers must count each tensor and view they will
// create.
nabla_context * new_ctx(size_t n_tensors) {
    nabla_init_params p = {};
    p.mem_size = std::max<size_t>(1, n_tensors) * nabla_tensor_overhead();
    p.mem_buffer = nullptr;
    p.no_alloc = true;
    nabla_context * ctx = nabla_init(p);
    if (ctx == nullptr) {
        throw std::runtime_error("failed to create the MoE cache context");
    }
    return ctx;
}

}   // namespace

// The order of this list is a contract: position k names the same kind of tensor in a layer's
// tensors, in its group's banks and in the index stored with each bank view. Weights the layer
// lacks are left out, and a layer out of range gives an empty list.
std::vector<nabla_tensor *> tarn_moe_cache_signature(const tarn_model & model, int il) {
    std::vector<nabla_tensor *> sig;
    if (il < 0 || (size_t) il >= model.layers.size()) {
        return sig;
    }
    const tarn_layer & l = model.layers[il];
    for (nabla_tensor * t : {l.ffn_gate_up_exps, l.ffn_gate_exps, l.ffn_up_exps, l.ffn_down_exps}) {
        if (t != nullptr) {
            sig.push_back(t);
        }
    }
    return sig;
}

// Computes the smallest budget that gives each group of like layers enough rows for one token, by
// inverting the constructor's split of the budget. Zero means that no such figure applies: no MoE
// model, tensor parallelism, or anything but a single GPU device.
uint64_t tarn_moe_cache_min_size(const tarn_model & model) {
    const uint32_t n_used = model.hparams.n_expert_used_max();
    if (model.hparams.n_expert == 0 || n_used == 0 || model.devices.size() != 1 ||
        model.params.split_mode == TARN_SPLIT_MODE_TENSOR || !is_gpu_dev(model.devices[0].dev)) {
        return 0;
    }
    nabla_backend_dev_t dev = model.devices[0].dev;
    const uint64_t align = nabla_backend_buft_get_alignment(nabla_backend_dev_buffer_type(dev));

    std::vector<std::vector<nabla_tensor *>> sigs;
    std::vector<uint64_t> host;
    uint64_t total = 0;
    for (uint32_t il = 0; il < model.hparams.n_layer() && il < model.layers.size(); il++) {
        std::vector<nabla_tensor *> sig = cacheable_signature(model, (int) il);
        // Layers that run on another device take no part in the split, so their bytes must not
        // enter the total either.
        if (sig.empty() || tarn_model_dev_layer(&model, (int) il) != dev) {
            continue;
        }
        // Groups are found by linear search; reaching the end means that this signature is new.
        size_t g = 0;
        while (g < sigs.size() && !same_signature(sigs[g], sig)) {
            g++;
        }
        if (g == sigs.size()) {
            sigs.push_back(sig);
            host.push_back(0);
        }
        for (const nabla_tensor * t : sig) {
            host[g] += nabla_nbytes(t);
            total += nabla_nbytes(t);
        }
    }
    uint64_t best = 0;
    for (size_t g = 0; g < sigs.size(); g++) {
        // The rows are one token's experts plus the spare row at the bank's end. A group gets
        // budget * host / total, so one that needs 30 MiB and holds a quarter of the host bytes
        // asks for 120 MiB. Rounding up and adding one byte make up for the truncation in the
        // constructor.
        const double s = (double) bank_bytes(sigs[g], (int64_t) n_used + 1, align);
        const uint64_t cand = (uint64_t) std::ceil(s * (double) total / (double) host[g]) + 1;
        // The neediest group decides, since the budget is shared by fixed proportions and cannot
        // be shifted to it.
        best = std::max(best, cand);
    }
    return best;
}

// Works in a fixed order: group the layers, weigh the devices, turn the budget into slots, create
// the tensors, then allocate and initialise the buffers. Later steps use counts from earlier ones,
// above all the sizes of the tensor contexts.
tarn_moe_cache::impl::impl(const tarn_model & model, bool no_alloc, const std::vector<nabla_backend_t> & backends,
                           const std::vector<nabla_backend_buffer_type_t> & bufts, uint64_t budget, float cpu_share) {
    try {
        // which layers
        n_expert_used = (int32_t) model.hparams.n_expert_used_max();
        // A backend and its buffer type belong together by index; the other backends are dropped,
        // so a device index here is not an index into backends.
        for (size_t i = 0; i < backends.size() && i < bufts.size(); i++) {
            if (is_gpu_dev(nabla_backend_get_device(backends[i]))) {
                moe_cache_device d;
                d.backend = backends[i];
                d.buft = bufts[i];
                devices.push_back(d);
            }
        }
        if (devices.empty()) {
            throw std::runtime_error("MoE cache requires a GPU backend");
        }
        if (model.params.split_mode == TARN_SPLIT_MODE_TENSOR) {
            throw std::runtime_error("MoE cache does not support tensor parallelism");
        }
        if (model.hparams.n_expert == 0 || n_expert_used == 0) {
            throw std::runtime_error("MoE cache requires a MoE model");
        }
        const int32_t n_layer = (int32_t) model.hparams.n_layer();
        layers.resize(n_layer);
        for (int32_t il = 0; il < n_layer; il++) {
            std::vector<nabla_tensor *> sig = cacheable_signature(model, il);
            if (sig.empty()) {
                continue;
            }
            // A layer is served by the device it is assigned to. If that device is not among the
            // GPU backends, the layer stays uncached.
            nabla_backend_dev_t ldev = tarn_model_dev_layer(&model, il);
            size_t di = 0;
            while (di < devices.size() && nabla_backend_get_device(devices[di].backend) != ldev) {
                di++;
            }
            if (di == devices.size()) {
                continue;
            }
            size_t gi = 0;
            // The device is part of the key: equal layers on two devices form two groups, as a
            // bank lives on one device.
            while (gi < groups.size() &&
                   !(groups[gi].id == (int32_t) di && same_signature(groups[gi].signature, sig))) {
                gi++;
            }
            if (gi == groups.size()) {
                groups.emplace_back();
                groups.back().id = (int32_t) di;
                groups.back().signature = sig;
            }
            groups[gi].layers.push_back(il);
            for (const nabla_tensor * t : sig) {
                groups[gi].host_bytes += nabla_nbytes(t);
                devices[di].host_bytes += nabla_nbytes(t);
            }
        }
        if (groups.empty()) {
            // Having nothing to cache is no error. The object stays usable but holds no contexts
            // or buffers.
            TARN_LOG_WARN("%s: no layer has all of its experts in host memory, MoE cache is disabled\n", "impl");
            return;
        }

        // budget
        n_cpu_slots = cpu_share > 0.0f ? std::min<int32_t>(n_expert_used, 64) : 0;
        // A split made only of zeros counts as not given, and free memory decides instead.
        const std::vector<float> & split = model.pimpl->tensor_split;
        const bool has_split = std::any_of(split.begin(), split.end(), [](float v) { return v != 0.0f; });
        double w_sum = 0.0;
        for (moe_cache_device & d : devices) {
            // A device without host experts keeps out of the weight sum, so its share goes to the
            // others.
            if (d.host_bytes == 0) {
                continue;
            }
            nabla_backend_dev_t dev = nabla_backend_get_device(d.backend);
            if (!has_split) {
                size_t free_mem = 0;
                size_t total_mem = 0;
                nabla_backend_dev_memory(dev, &free_mem, &total_mem);
                d.weight = (double) free_mem;
            } else {
                auto it = std::find_if(model.devices.begin(), model.devices.end(),
                                       [dev](const tarn_model_device & md) { return md.dev == dev; });
                NABLA_ASSERT(it != model.devices.end());
                // The split is indexed by the model's device order, which can differ from the
                // order of the devices here. A device past the end of the split gets weight 0.
                const size_t pos = (size_t) (it - model.devices.begin());
                d.weight = pos < split.size() ? (double) split[pos] : 0.0;
            }
            w_sum += d.weight;
        }
        // Equal weights keep the division by w_sum below valid when all weights are zero. At least
        // one device has host bytes here, so the new sum is positive.
        if (w_sum == 0.0) {
            for (moe_cache_device & d : devices) {
                d.weight = d.host_bytes != 0 ? 1.0 : 0.0;
                w_sum += d.weight;
            }
        }
        // A fixed-point share in 65536ths: 0.25 becomes 16384. The policy adds these up in
        // integers, which lets it carry the remainder from call to call without loss.
        cpu_rate = (int32_t) lroundf(cpu_share * 65536.0f);

        const char * trace_path = getenv("TARN_MOE_CACHE_TRACE");
        if (trace_path != nullptr && trace_path[0] != '\0') {
            trace = fopen(trace_path, "wb");
            if (trace == nullptr) {
                throw std::runtime_error(std::string("failed to open the MoE cache trace ") + trace_path);
            }
            // The header is raw values in native byte order with no field names, so a reader
            // depends on this exact sequence. It records what the slot counts are computed from,
            // except the budget and the CPU rows; handle_input_copy appends the selections.
            fwrite("MCT1", 1, 4, trace);
            put<int32_t>(trace, (int32_t) layers.size());
            put<int32_t>(trace, n_expert_used);
            put<int32_t>(trace, (int32_t) groups.size());
            for (const moe_cache_group & g : groups) {
                const moe_cache_device & d = devices[g.id];
                put<int32_t>(trace, g.id);
                put<int32_t>(trace, (int32_t) g.signature[0]->ne[2]);
                put<int32_t>(trace, (int32_t) g.layers.size());
                for (int32_t il : g.layers) {
                    put<int32_t>(trace, il);
                }
                put<double>(trace, d.weight);
                put<double>(trace, w_sum);
                put<uint64_t>(trace, g.host_bytes);
                put<uint64_t>(trace, d.host_bytes);
                put<uint64_t>(trace, (uint64_t) nabla_backend_buft_get_alignment(d.buft));
                put<int32_t>(trace, (int32_t) g.signature.size());
                for (const nabla_tensor * t : g.signature) {
                    put<uint64_t>(trace, (uint64_t) t->nb[2]);
                }
            }
            // Pushes the header out of the stream's buffer, so that it is in the file even if the
            // process aborts later.
            fflush(trace);
        }

        std::vector<size_t> dev_records(devices.size(), 0);
        size_t map_records = 0;
        bool any = false;
        for (moe_cache_group & g : groups) {
            const moe_cache_device & d = devices[g.id];
            // The budget is divided by device weight and then by host bytes within the device.
            // With 1000 MiB, weights 3 and 1, and a group holding half of the first device's
            // bytes, the group gets 375 MiB.
            const uint64_t b_g =
                (uint64_t) ((double) budget * d.weight / w_sum * (double) g.host_bytes / (double) d.host_bytes);
            const uint64_t align = nabla_backend_buft_get_alignment(d.buft);
            const int64_t n_expert = g.signature[0]->ne[2];
            const int64_t max_slots = (int64_t) g.layers.size() * n_expert;
            int64_t n = 0;
            // The test is for n + 1 slots: those, the CPU rows and one spare row must fit. More
            // slots than the group has experts over all its layers would stay empty, hence the
            // cap.
            while (n < max_slots && bank_bytes(g.signature, n + 2 + n_cpu_slots, align) <= b_g) {
                n++;
            }
            g.n_slots = (int32_t) n;
            // Below this even one token's experts would not fit at once. The group gets no tensors
            // and its layers no group index, while other groups go on.
            if (g.n_slots < n_expert_used) {
                TARN_LOG_WARN("%s: MoE cache budget is too small for %zu layers, they are not cached\n", "impl",
                              g.layers.size());
                g.n_slots = 0;
                continue;
            }
            any = true;
            g.policy.init(n_layer, (int32_t) n_expert, g.n_slots);
            // One bank per tensor plus one view per tensor and layer: 3 tensors and 10 layers make
            // 33. This must match the creation loop below, as the context has no room to spare.
            dev_records[g.id] += g.signature.size() * (g.layers.size() + 1);
            // A layer has one slot map, and with a CPU share also the CPU variant and the CPU map.
            map_records += g.layers.size() * (n_cpu_slots > 0 ? 3 : 1);
        }
        if (!any) {
            throw std::runtime_error("MoE cache is too small to hold the experts of one token");
        }

        // tensors and buffers
        for (size_t di = 0; di < devices.size(); di++) {
            if (dev_records[di] > 0) {
                devices[di].ctx = new_ctx(dev_records[di]);
            }
        }
        slot_map_ctx = new_ctx(map_records);
        // Scratch space for two short-lived tensors, emptied before each use: the probe in
        // build_lookup and the pair of views in copy_from_cache.
        view_ctx = new_ctx(2);
        const uint64_t align_h = nabla_backend_buft_get_alignment(nabla_backend_cpu_buffer_type());
        for (size_t gi = 0; gi < groups.size(); gi++) {
            moe_cache_group & g = groups[gi];
            if (g.n_slots == 0) {
                continue;
            }
            moe_cache_device & d = devices[g.id];
            // With 40 slots and 8 CPU rows, rows 0 to 39 hold experts, 40 to 47 stay zero for
            // experts computed on the CPU, and row 48 lies outside the layers' views.
            const int64_t rows = (int64_t) g.n_slots + n_cpu_slots + 1;
            for (const nabla_tensor * t : g.signature) {
                nabla_tensor * bank = nabla_new_tensor_3d(d.ctx, t->type, t->ne[0], t->ne[1], rows);
                nabla_format_name(bank, "moe_cache.%zu.%s", gi, nabla_get_name(t));
                // Experts are copied as raw bytes between the host tensor and the bank, which
                // works only if both have the same stride.
                NABLA_ASSERT(bank->nb[2] == t->nb[2]);
                g.banks.push_back(bank);
            }
            const int64_t n_expert = g.signature[0]->ne[2];
            for (int32_t il : g.layers) {
                moe_cache_layer & l = layers[il];
                l.group = (int32_t) gi;
                l.tensors = tarn_moe_cache_signature(model, il);
                for (size_t k = 0; k < l.tensors.size(); k++) {
                    nabla_tensor * bank = g.banks[k];
                    // Each layer gets a view of the whole bank, not a part of it: the layers of a
                    // group compete for the same slots, and only the slot map tells whose expert a
                    // row holds.
                    nabla_tensor * view = nabla_view_3d(d.ctx, bank, bank->ne[0], bank->ne[1],
                                                        (int64_t) g.n_slots + n_cpu_slots, bank->nb[1], bank->nb[2], 0);
                    nabla_format_name(view, "moe_cache.%s", nabla_get_name(l.tensors[k]));
                    bank_views[l.tensors[k]] = {il, (int32_t) k, view};
                }
                // The shape of one value per expert row is what the row lookup in build_lookup
                // needs.
                l.slot_map = nabla_new_tensor_2d(slot_map_ctx, NABLA_TYPE_I32, 1, n_expert);
                nabla_format_name(l.slot_map, "moe_cache.slot_map-%d", il);
                slot_map_owners[l.slot_map] = {il, false};
                slot_map_bytes += align_up(nabla_nbytes(l.slot_map), align_h);
                // The CPU variant exists for its identity: as a separate tensor it tells
                // handle_input_copy that the graph has a CPU side. The slot numbers sent to the
                // device are those of slot_map in both cases.
                if (n_cpu_slots > 0) {
                    l.slot_map_cpu = nabla_new_tensor_2d(slot_map_ctx, NABLA_TYPE_I32, 1, n_expert);
                    nabla_format_name(l.slot_map_cpu, "moe_cache.slot_map_cpu-%d", il);
                    slot_map_owners[l.slot_map_cpu] = {il, true};
                    l.cpu_map = nabla_new_tensor_2d(slot_map_ctx, NABLA_TYPE_I32, 1, n_expert);
                    nabla_format_name(l.cpu_map, "moe_cache.cpu_map-%d", il);
                    slot_map_bytes += align_up(nabla_nbytes(l.slot_map_cpu), align_h);
                    slot_map_bytes += align_up(nabla_nbytes(l.cpu_map), align_h);
                }
            }
            // An estimate that stands when nothing is allocated; otherwise the real buffer size
            // replaces it below.
            d.size += bank_bytes(g.signature, rows, nabla_backend_buft_get_alignment(d.buft));
        }
        for (moe_cache_device & d : devices) {
            if (d.ctx == nullptr) {
                continue;
            }
            nabla_backend_buffer_holder holder;
            tarn_alloc_ctx_buffer(holder, d.ctx, d.buft, no_alloc, "MoE cache");
            d.buf = holder.release();
            if (!no_alloc) {
                // Uploads go to rows below n_slots only, so the CPU rows keep these zeros.
                // build_merged depends on that: the device side must add nothing for an expert the
                // CPU computes.
                nabla_backend_buffer_clear(d.buf, 0);
                d.size = nabla_backend_buffer_get_size(d.buf);
            }
        }
        {
            nabla_backend_buffer_holder holder;
            tarn_alloc_ctx_buffer(holder, slot_map_ctx, nabla_backend_cpu_buffer_type(), no_alloc,
                                  "MoE cache slot maps");
            slot_map_buffer = holder.release();
        }
        if (!no_alloc) {
            // Bytes of 0xFF read as -1 in 32-bit integers, which is the CPU map's mark for an
            // expert the CPU does not compute. The slot maps need another start value and get it
            // below.
            nabla_backend_buffer_clear(slot_map_buffer, 0xFF);
            slot_map_bytes = nabla_backend_buffer_get_size(slot_map_buffer);
            for (int32_t il = 0; il < n_layer; il++) {
                moe_cache_layer & l = layers[il];
                if (l.group < 0) {
                    continue;
                }
                slot_policy & p = groups[l.group].policy;
                // The policy works directly on the tensor's host data, so its placements need no
                // copying into the map. The buffer must therefore outlive the policy's use of the
                // pointer. Without allocation the pointer stays null, and copy_from_cache
                // declines.
                int32_t * data = (int32_t *) l.slot_map->data;
                std::fill(data, data + l.slot_map->ne[1], p.not_cached);
                p.slot_arrays[il] = data;
            }
        }
        for (moe_cache_device & d : devices) {
            if (d.buf != nullptr) {
                nabla_backend_buffer_set_usage(d.buf, NABLA_BACKEND_BUFFER_USAGE_WEIGHTS);
            }
        }
        if (slot_map_buffer != nullptr) {
            nabla_backend_buffer_set_usage(slot_map_buffer, NABLA_BACKEND_BUFFER_USAGE_WEIGHTS);
        }

        for (size_t di = 0; di < devices.size(); di++) {
            const moe_cache_device & d = devices[di];
            if (d.host_bytes == 0) {
                continue;
            }
            TARN_LOG_INFO("%s: %10s MoE cache size = %8.2f MiB for %.2f MiB of host experts, %.0f%% of the misses on "
                          "the CPU\n",
                          "impl", nabla_backend_buft_name(d.buft), d.size / 1048576.0, d.host_bytes / 1048576.0,
                          cpu_share * 100.0);
            for (const moe_cache_group & g : groups) {
                if (g.id != (int32_t) di) {
                    continue;
                }
                // Slots are compared with all experts of all layers in the group. With 8 experts
                // per token and 20 layers, 640 slots are worth 4 tokens.
                const double cells = (double) g.layers.size() * (double) g.signature[0]->ne[2];
                TARN_LOG_INFO("%s: %2zu layers, %s: %5d slots (%.1f%%, %.1f tokens worth)\n", "impl", g.layers.size(),
                              nabla_type_name(g.signature.back()->type), g.n_slots, g.n_slots * 100.0 / cells,
                              g.n_slots / ((double) n_expert_used * (double) g.layers.size()));
            }
        }
    } catch (...) {
        // A constructor that throws gets no destructor call, so what was opened or allocated so
        // far has to be released here.
        release();
        throw;
    }
}

// Accepts a partly built object, since each handle is tested first, and resets what it frees so
// that a second call does nothing. Buffers go before the contexts whose tensors point into them.
// Closing the trace also writes out its buffered records.
void tarn_moe_cache::impl::release() {
    if (trace != nullptr) {
        fclose(trace);
        trace = nullptr;
    }
    if (view_ctx != nullptr) {
        nabla_free(view_ctx);
        view_ctx = nullptr;
    }
    if (slot_map_buffer != nullptr) {
        nabla_backend_buffer_free(slot_map_buffer);
        slot_map_buffer = nullptr;
    }
    if (slot_map_ctx != nullptr) {
        nabla_free(slot_map_ctx);
        slot_map_ctx = nullptr;
    }
    for (moe_cache_device & d : devices) {
        if (d.buf != nullptr) {
            nabla_backend_buffer_free(d.buf);
            d.buf = nullptr;
        }
        if (d.ctx != nullptr) {
            nabla_free(d.ctx);
            d.ctx = nullptr;
        }
    }
}

// Logs the totals before releasing the resources. Misses include those computed on the CPU, so the
// hit rate tells how often an expert was already on the device.
tarn_moe_cache::impl::~impl() {
    const std::pair<const char *, const moe_cache_stats *> recs[] = {{"ubatch <= 8", &stats_small},
                                                                     {"ubatch  > 8", &stats_large}};
    for (const auto & r : recs) {
        const moe_cache_stats & s = *r.second;
        // A class without lookups is left out, which also avoids dividing by zero.
        if (s.hits + s.misses == 0) {
            continue;
        }
        TARN_LOG_INFO("tarn_moe_cache: %s: hits = %zu, misses = %zu (%zu on the CPU), hit rate = %.2f%%, uploaded = "
                      "%.2f MiB\n",
                      r.first, (size_t) s.hits, (size_t) s.misses, (size_t) s.misses_cpu,
                      s.hits * 100.0 / (double) (s.hits + s.misses), s.uploaded_bytes / 1048576.0);
    }
    // These count the experts taken by copy_from_cache, which bypasses the policy and so appears
    // in neither hits nor misses.
    if (large_batch_experts != 0) {
        TARN_LOG_INFO("tarn_moe_cache: large batches: %zu experts copied from the cache, %.2f MiB\n",
                      (size_t) large_batch_experts, large_batch_bytes / 1048576.0);
    }
    release();
}

// Sums by buffer type, so devices that share a type appear as one entry. Buffers that do not exist
// add nothing.
std::map<nabla_backend_buffer_type_t, size_t> tarn_moe_cache::impl::memory_breakdown() const {
    std::map<nabla_backend_buffer_type_t, size_t> out;
    for (const moe_cache_device & d : devices) {
        if (d.buf != nullptr) {
            out[nabla_backend_buffer_get_type(d.buf)] += d.size;
        }
    }
    if (slot_map_buffer != nullptr) {
        out[nabla_backend_buffer_get_type(slot_map_buffer)] += slot_map_bytes;
    }
    return out;
}

// Exceptions from the impl pass through to the caller, after the impl has cleaned up after itself.
tarn_moe_cache::tarn_moe_cache(const tarn_model & model, bool no_alloc, const std::vector<nabla_backend_t> & backends,
                               const std::vector<nabla_backend_buffer_type_t> & bufts, uint64_t budget,
                               float cpu_share) :
    pimpl(std::make_unique<impl>(model, no_alloc, backends, bufts, budget, cpu_share)) {}

// Destroying the impl is what logs the statistics and closes the trace.
tarn_moe_cache::~tarn_moe_cache() = default;
