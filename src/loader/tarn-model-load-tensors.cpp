// The model's generic tensor stage: which buffer types may hold each layer's weights, how layers
// spread over the devices, the creation helpers architecture code uses, the optional weight
// scales and hints, one buffer per weight context, the data load and the offload report.
#include "base/tarn-impl.h"
#include "tarn-model.h"

#include "nabla-alloc.h"
#include "nabla-backend-meta.h"
#include "nabla-backend-reg.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <cstring>

namespace {

// Takes a model from its hyperparameters to loaded weights. Buffer-type lists are built per
// device, layers are assigned to devices by cumulative shares, and architecture code then requests
// its tensors through the creation helpers, which pick the list for the layer concerned. After
// that come optional scales and hints, the buffers, the data and finally the per-layer views. The
// stages share the model's pimpl, which holds the placement, contexts, buffers and mappings, and
// the loader, which the helpers can reach only while load_tensors runs.
const char * const TAG = "load_tensors";

nabla_backend_dev_t cpu_device() { return nabla_backend_dev_by_type(NABLA_BACKEND_DEVICE_TYPE_CPU); }

// The extra buffer types a device's registry offers (a null-terminated list), if any.
void add_extra_bufts(tarn_buft_list & list, nabla_backend_dev_t dev) {
    nabla_backend_reg_t reg = nabla_backend_dev_backend_reg(dev);
    // Extra types are optional: a device without a registry, or a registry without this function,
    // adds nothing.
    if (reg == nullptr) {
        return;
    }
    using get_extra_fn = nabla_backend_buffer_type_t * (*) (nabla_backend_dev_t);
    auto get_extra = (get_extra_fn) nabla_backend_reg_get_proc_address(reg, "nabla_backend_dev_get_extra_bufts");
    if (get_extra == nullptr) {
        return;
    }
    // A null list is accepted and treated like an empty one.
    for (nabla_backend_buffer_type_t * p = get_extra(dev); p != nullptr && *p != nullptr; p++) {
        list.emplace_back(dev, *p);
    }
}

bool dev_wraps_host_memory(nabla_backend_dev_t dev) {
    // Tells whether a device can lay a buffer over memory the process already holds. load_tensors
    // asks this when it decides whether to keep mapping files, and again for each context before
    // it wraps mapped memory.
    struct nabla_backend_dev_props props = {};
    nabla_backend_dev_get_props(dev, &props);
    return props.caps.buffer_from_host_ptr;
}

bool ends_with(const std::string & s, const std::string & suffix) {
    // The length test has to come first: for a shorter string the subtraction would wrap around
    // and compare would throw.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A projection weight with its scale slots, in the order the scales are looked for.
struct proj_slots {
    tarn_tensor_id id;
    // Pointers to members let one table serve all layers: layer.*p.weight is the slot in whichever
    // layer is being handled.
    struct nabla_tensor * tarn_layer::*weight;
    struct nabla_tensor * tarn_layer::*scale;
    struct nabla_tensor * tarn_layer::*input_scale;
    // Expert weights stack one matrix per expert, so their scales have n_expert values instead of
    // one.
    bool per_expert;
};

// load_tensors walks this table twice per layer, once for scales and once for input scales, so a
// projection listed here gets both looked up. The up-experts entry has a second role: its scale
// slot also takes the scale of the fused gate-and-up tensor.
const proj_slots PROJECTIONS[] = {
    {LLM_TENSOR_ATTN_Q, &tarn_layer::wq, &tarn_layer::wq_s, &tarn_layer::wq_in_s, false},
    {LLM_TENSOR_ATTN_K, &tarn_layer::wk, &tarn_layer::wk_s, &tarn_layer::wk_in_s, false},
    {LLM_TENSOR_ATTN_V, &tarn_layer::wv, &tarn_layer::wv_s, &tarn_layer::wv_in_s, false},
    {LLM_TENSOR_ATTN_OUTPUT, &tarn_layer::wo, &tarn_layer::wo_s, &tarn_layer::wo_in_s, false},
    {LLM_TENSOR_ATTN_QKV, &tarn_layer::wqkv, &tarn_layer::wqkv_s, &tarn_layer::wqkv_in_s, false},
    {LLM_TENSOR_ATTN_GATE, &tarn_layer::wqkv_gate, &tarn_layer::wqkv_gate_s, &tarn_layer::wqkv_gate_in_s, false},
    {LLM_TENSOR_FFN_GATE, &tarn_layer::ffn_gate, &tarn_layer::ffn_gate_s, &tarn_layer::ffn_gate_in_s, false},
    {LLM_TENSOR_FFN_DOWN, &tarn_layer::ffn_down, &tarn_layer::ffn_down_s, &tarn_layer::ffn_down_in_s, false},
    {LLM_TENSOR_FFN_UP, &tarn_layer::ffn_up, &tarn_layer::ffn_up_s, &tarn_layer::ffn_up_in_s, false},
    {LLM_TENSOR_FFN_GATE_SHEXP, &tarn_layer::ffn_gate_shexp, &tarn_layer::ffn_gate_shexp_s,
     &tarn_layer::ffn_gate_shexp_in_s, false},
    {LLM_TENSOR_FFN_DOWN_SHEXP, &tarn_layer::ffn_down_shexp, &tarn_layer::ffn_down_shexp_s,
     &tarn_layer::ffn_down_shexp_in_s, false},
    {LLM_TENSOR_FFN_UP_SHEXP, &tarn_layer::ffn_up_shexp, &tarn_layer::ffn_up_shexp_s, &tarn_layer::ffn_up_shexp_in_s,
     false},
    {LLM_TENSOR_FFN_GATE_EXPS, &tarn_layer::ffn_gate_exps, &tarn_layer::ffn_gate_exps_s,
     &tarn_layer::ffn_gate_exps_in_s, true},
    {LLM_TENSOR_FFN_DOWN_EXPS, &tarn_layer::ffn_down_exps, &tarn_layer::ffn_down_exps_s,
     &tarn_layer::ffn_down_exps_in_s, true},
    {LLM_TENSOR_FFN_UP_EXPS, &tarn_layer::ffn_up_exps, &tarn_layer::ffn_up_exps_s, &tarn_layer::ffn_up_exps_in_s, true},
    {LLM_TENSOR_SSM_IN, &tarn_layer::ssm_in, &tarn_layer::ssm_in_s, &tarn_layer::ssm_in_in_s, false},
    {LLM_TENSOR_SSM_OUT, &tarn_layer::ssm_out, &tarn_layer::ssm_out_s, &tarn_layer::ssm_out_in_s, false},
    {LLM_TENSOR_SSM_ALPHA, &tarn_layer::ssm_alpha, &tarn_layer::ssm_alpha_s, &tarn_layer::ssm_alpha_in_s, false},
    {LLM_TENSOR_SSM_BETA, &tarn_layer::ssm_beta, &tarn_layer::ssm_beta_s, &tarn_layer::ssm_beta_in_s, false},
    {LLM_TENSOR_NEXTN_EH_PROJ, &tarn_layer::nextn_eh_proj, &tarn_layer::nextn_eh_proj_s,
     &tarn_layer::nextn_eh_proj_in_s, false},
    {LLM_TENSOR_NEXTN_SHARED_HEAD_HEAD, &tarn_layer::nextn_shared_head_head, &tarn_layer::nextn_shared_head_head_s,
     &tarn_layer::nextn_shared_head_head_in_s, false},
};

}   // namespace

// ---- buffer-type lists ----

tarn_buft_list make_cpu_buft_list(const std::vector<tarn_model_device> & devices, bool use_extra_bufts, bool no_host) {
    // Builds the list in a fixed order: accelerator types, one host type, the extra CPU types, and
    // the plain CPU type last. load_tensors uses it for CPU layers and also appends it to the list
    // of each GPU device.
    tarn_buft_list list;
    for (size_t i = 0; i < nabla_backend_dev_count(); i++) {
        nabla_backend_dev_t dev = nabla_backend_dev_get(i);
        if (nabla_backend_dev_type(dev) == NABLA_BACKEND_DEVICE_TYPE_ACCEL) {
            nabla_backend_buffer_type_t buft = nabla_backend_dev_buffer_type(dev);
            // An accelerator that shares the plain CPU type is passed over, since listing it here
            // would put that type ahead of the host and extra types.
            if (buft != nabla_backend_cpu_buffer_type()) {
                list.emplace_back(dev, buft);
            }
        }
    }
    if (!no_host) {
        for (const tarn_model_device & d : devices) {
            nabla_backend_buffer_type_t host = nabla_backend_dev_host_buffer_type(d.dev);
            if (host != nullptr) {
                list.emplace_back(d.dev, host);
                // One host type is enough; the first device that offers one decides.
                break;
            }
        }
    }
    if (use_extra_bufts) {
        nabla_backend_dev_t cpu = cpu_device();
        if (cpu == nullptr) {
            throw std::runtime_error(tarn_format("%s: no CPU backend found", "make_cpu_buft_list"));
        }
        add_extra_bufts(list, cpu);
    }
    for (size_t i = 0; i < nabla_backend_dev_count(); i++) {
        nabla_backend_dev_t dev = nabla_backend_dev_get(i);
        if (nabla_backend_dev_type(dev) == NABLA_BACKEND_DEVICE_TYPE_CPU) {
            list.emplace_back(dev, nabla_backend_dev_buffer_type(dev));
        }
    }
    return list;
}

tarn_buft_list make_gpu_buft_list(nabla_backend_dev_t dev, int32_t split_mode, const float * tensor_split) {
    // In row split mode the split type goes ahead of the device's own type, and a backend that
    // cannot split is an error. In the other modes tensor_split is not used here and matters only
    // for layer placement.
    tarn_buft_list list;
    if (split_mode == TARN_SPLIT_MODE_ROW) {
        nabla_backend_reg_t reg = nabla_backend_dev_backend_reg(dev);
        using split_fn = nabla_backend_buffer_type_t (*)(int main_device, const float * tensor_split);
        auto split_buft = reg != nullptr
                              ? (split_fn) nabla_backend_reg_get_proc_address(reg, "nabla_backend_split_buffer_type")
                              : nullptr;
        if (split_buft == nullptr) {
            throw std::runtime_error(
                tarn_format("device %s does not support split buffers", nabla_backend_dev_name(dev)));
        }
        // The split function wants the device's position within its own registry, which can differ
        // from its position in the model's device list.
        int index = -1;
        for (size_t i = 0; i < nabla_backend_reg_dev_count(reg); i++) {
            if (nabla_backend_reg_dev_get(reg, i) == dev) {
                index = (int) i;
                break;
            }
        }
        if (index < 0) {
            throw std::runtime_error(
                tarn_format("device %s not found in its backend reg", nabla_backend_dev_name(dev)));
        }
        nabla_backend_buffer_type_t buft = split_buft(index, tensor_split);
        // A null split type is tolerated, because the device's own type is added below in any
        // case.
        if (buft != nullptr) {
            list.emplace_back(dev, buft);
        }
    }
    list.emplace_back(dev, nabla_backend_dev_buffer_type(dev));
    add_extra_bufts(list, dev);
    return list;
}

// ---- layer placement ----

std::vector<float> tarn_layer_split_fractions(const std::vector<nabla_backend_dev_t> & devices,
                                              const float * tensor_split, nabla_backend_dev_t cpu_dev) {
    // Turns shares into cumulative end points between 0 and 1. A tensor_split of {3, 1} adds up to
    // {3, 4} and becomes {0.75, 1}, so the first device covers places below 0.75 and the second
    // the rest. tensor_split needs tarn_max_devices() readable entries, and at least one per
    // device. An array of zeros counts as not given, and free memory is used instead.
    const size_t n = devices.size();
    std::vector<float> splits(n, 0.0f);
    bool given = false;
    if (tensor_split != nullptr) {
        for (size_t i = 0; i < tarn_max_devices(); i++) {
            given = given || tensor_split[i] != 0.0f;
        }
    }
    if (given) {
        for (size_t i = 0; i < n; i++) {
            splits[i] = tensor_split[i];
        }
    } else {
        for (size_t i = 0; i < n; i++) {
            size_t free = 0;
            size_t total = 0;
            nabla_backend_dev_memory(devices[i], &free, &total);
            // A device that reports no memory figures is weighed by the CPU's memory; a share of
            // zero next to larger ones would leave it without layers.
            if (free == 0 && total == 0 && cpu_dev != nullptr) {
                nabla_backend_dev_memory(cpu_dev, &free, &total);
            }
            splits[i] = (float) free;
        }
    }
    for (size_t i = 1; i < n; i++) {
        splits[i] += splits[i - 1];
    }
    const float total = n > 0 ? splits.back() : 0.0f;
    for (size_t i = 0; i < n; i++) {
        // When the shares add up to zero, the devices split evenly, which also avoids dividing by
        // zero: three devices get 1/3, 2/3 and 1.
        splits[i] = total == 0.0f ? (float) (i + 1) / (float) n : splits[i] / total;
    }
    return splits;
}

int tarn_layer_device_index(int ordinal, int i_gpu_start, int act_gpu_layers, const std::vector<float> & splits) {
    // A result of -1 sends the layer to the CPU. With act_gpu_layers at 0 one of the first two
    // tests holds for any ordinal, so the division below never sees a zero.
    if (ordinal < i_gpu_start || ordinal - i_gpu_start >= act_gpu_layers || splits.empty()) {
        return -1;
    }
    const float place = (float) (ordinal - i_gpu_start) / (float) act_gpu_layers;
    // Picks the first end point strictly greater than the place. With splits {0.75, 1}, a start of
    // 23 and 10 offloaded layers, ordinal 30 is at 0.7 and goes to device 0, while ordinal 31 is
    // at 0.8 and goes to device 1. Because the comparison is strict, a leading device with a zero
    // share gets nothing.
    const size_t idx = std::upper_bound(splits.begin(), splits.end(), place) - splits.begin();
    // Keeps the index valid if rounding lifts the place up to the last end point.
    return (int) std::min(idx, splits.size() - 1);
}

nabla_backend_dev_t tarn_model_dev_layer(const struct tarn_model * model, int il) {
    // Usable once load_tensors has placed the layers; at() throws for an index beyond them.
    return model->pimpl->dev_layer.at(il).dev;
}

// ---- creation helpers ----

struct nabla_tensor * tarn_model_create_tensor(tarn_model_base * model, const tarn_tn & tn,
                                               const std::vector<int64_t> & ne, int flags) {
    // Works only during load_tensors, which attaches the loader to the model and detaches it on
    // the way out.
    tarn_model_loader * ml = model->ml;
    NABLA_ASSERT(ml != nullptr);
    tarn_model_impl & pi = *model->pimpl;
    const tarn_buft_list * layer_list = nullptr;
    if (tn.bid != -1) {
        // A block index past the placed layers falls back to the output device's list. For tensors
        // outside the blocks, with bid -1, the layer list stays null.
        layer_list = (size_t) tn.bid < pi.dev_layer.size() ? pi.dev_layer[tn.bid].buft_list : pi.dev_output.buft_list;
    }
    return ml->create_tensor(model->hparams, &pi.cpu_buft_list, pi.dev_input.buft_list, pi.dev_output.buft_list,
                             layer_list, tn, ne, flags);
}

void create_tensor_gate_up_exps(tarn_model_base * model, tarn_layer & layer, int il, int64_t n_embd, int64_t n_ff,
                                int64_t n_expert, int flags) {
    const tarn_arch arch = model->arch;
    const tarn_tn fused = {arch, LLM_TENSOR_FFN_GATE_UP_EXPS, "weight", il, -1};
    const tarn_tn gate = {arch, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, -1};
    const tarn_tn up = {arch, LLM_TENSOR_FFN_UP_EXPS, "weight", il, -1};
    // A skipped layer may be stored in either layout, so both are passed to the loader with none
    // required. The layer's slots are left untouched.
    if (flags & TARN_TENSOR_SKIP) {
        tarn_model_create_tensor(model, fused, {n_embd, 2 * n_ff, n_expert},
                                 TARN_TENSOR_SKIP | TARN_TENSOR_NOT_REQUIRED | TARN_TENSOR_FILES_ONLY);
        tarn_model_create_tensor(model, gate, {n_embd, n_ff, n_expert}, TARN_TENSOR_SKIP | TARN_TENSOR_NOT_REQUIRED);
        tarn_model_create_tensor(model, up, {n_embd, n_ff, n_expert}, TARN_TENSOR_SKIP | TARN_TENSOR_NOT_REQUIRED);
        return;
    }
    // The fused tensor holds gate and up together, hence 2 * n_ff in the second dimension. When it
    // is found, the separate pair is not requested, and load_tensors later recognises this layout
    // by ffn_gate_up_exps being set.
    layer.ffn_gate_up_exps =
        tarn_model_create_tensor(model, fused, {n_embd, 2 * n_ff, n_expert}, TARN_TENSOR_NOT_REQUIRED);
    if (layer.ffn_gate_up_exps != nullptr) {
        return;
    }
    // The caller's flags take effect only here. The fused form is an alternative that may be
    // absent, but once it is, the separate pair must satisfy whatever the caller demands.
    layer.ffn_gate_exps = tarn_model_create_tensor(model, gate, {n_embd, n_ff, n_expert}, flags);
    layer.ffn_up_exps = tarn_model_create_tensor(model, up, {n_embd, n_ff, n_expert}, flags);
}

void create_tensor_qkv(tarn_model_base * model, tarn_layer & layer, int il, int64_t n_embd, int64_t n_embd_q,
                       int64_t n_embd_k, int64_t n_embd_v, int flags) {
    const tarn_arch arch = model->arch;
    // The fused weight holds the three projections in one tensor, so its width is their sum: 512 +
    // 128 + 128 gives 768.
    const int64_t w = n_embd_q + n_embd_k + n_embd_v;
    // FILES_ONLY keeps a model built from metadata alone from receiving a placeholder for the
    // fused weight, which would hide the separate layout below.
    const int fused_flags = TARN_TENSOR_NOT_REQUIRED | TARN_TENSOR_FILES_ONLY;
    const tarn_tensor_id ids[3] = {LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V};
    const int64_t widths[3] = {n_embd_q, n_embd_k, n_embd_v};
    // As with the fused experts, a skipped layer announces both layouts, weights and biases alike,
    // and requires none of them.
    if (flags & TARN_TENSOR_SKIP) {
        tarn_model_create_tensor(model, {arch, LLM_TENSOR_ATTN_QKV, "weight", il, -1}, {n_embd, w},
                                 TARN_TENSOR_SKIP | fused_flags);
        tarn_model_create_tensor(model, {arch, LLM_TENSOR_ATTN_QKV, "bias", il, -1}, {w},
                                 TARN_TENSOR_SKIP | fused_flags);
        for (int i = 0; i < 3; i++) {
            tarn_model_create_tensor(model, {arch, ids[i], "weight", il, -1}, {n_embd, widths[i]},
                                     TARN_TENSOR_SKIP | TARN_TENSOR_NOT_REQUIRED);
        }
        for (int i = 0; i < 3; i++) {
            tarn_model_create_tensor(model, {arch, ids[i], "bias", il, -1}, {widths[i]},
                                     TARN_TENSOR_SKIP | TARN_TENSOR_NOT_REQUIRED);
        }
        return;
    }
    struct nabla_tensor ** weights[3] = {&layer.wq, &layer.wk, &layer.wv};
    struct nabla_tensor ** biases[3] = {&layer.bq, &layer.bk, &layer.bv};
    layer.wqkv =
        tarn_model_create_tensor(model, {arch, LLM_TENSOR_ATTN_QKV, "weight", il, -1}, {n_embd, w}, fused_flags);
    if (layer.wqkv != nullptr) {
        layer.bqkv = tarn_model_create_tensor(model, {arch, LLM_TENSOR_ATTN_QKV, "bias", il, -1}, {w}, fused_flags);
        // A fused weight can come with separate biases, so the three single ones are tried when
        // attn_qkv has no bias of its own. The slots wq, wk and wv are not touched in this layout.
        if (layer.bqkv == nullptr) {
            for (int i = 0; i < 3; i++) {
                *biases[i] = tarn_model_create_tensor(model, {arch, ids[i], "bias", il, -1}, {widths[i]},
                                                      TARN_TENSOR_NOT_REQUIRED);
            }
        }
        return;
    }
    // The separate weights follow the caller's flags, while their biases are optional whatever the
    // caller passes.
    for (int i = 0; i < 3; i++) {
        *weights[i] = tarn_model_create_tensor(model, {arch, ids[i], "weight", il, -1}, {n_embd, widths[i]}, flags);
    }
    for (int i = 0; i < 3; i++) {
        *biases[i] =
            tarn_model_create_tensor(model, {arch, ids[i], "bias", il, -1}, {widths[i]}, TARN_TENSOR_NOT_REQUIRED);
    }
}

// ---- the tensor stage ----

bool tarn_model_base::load_tensors(tarn_model_loader & loader) {
    // Returns false only when load_all_data does; the other failures seen here throw. The order is
    // part of the logic: the mapping decision comes before the mappings are made, placement before
    // any tensor is created, all tensors before their buffers, and buffers before data. Rotations
    // need loaded buffers, and the shared views come last because they copy the hints, scales and
    // rotation entries gathered so far.
    tarn_model_impl & pi = *pimpl;
    const uint32_t n_layer_all = hparams.n_layer_all;

    // The creation helpers reach the loader through the model while this runs.
    struct loader_attachment {
        tarn_model_base & m;
        loader_attachment(tarn_model_base & m, tarn_model_loader & l) : m(m) { m.ml = &l; }
        // Runs on every way out, exceptions included, so the model keeps no pointer to a loader
        // that may be gone.
        ~loader_attachment() { m.ml = nullptr; }
    } attachment(*this, loader);

    const int32_t n_own = (int32_t) n_weight_layers();
    // A negative count means everything: the layers that own weights, plus one for the output.
    const int32_t n_gpu_layers = params.n_gpu_layers < 0 ? n_own + 1 : params.n_gpu_layers;

    // Mapped weights are wrapped as device buffers: every device must be able to do that.
    if (params.load_mode == TARN_LOAD_MODE_AUTO && loader.use_mmap) {
        for (const tarn_model_device & d : devices) {
            if (!dev_wraps_host_memory(d.dev)) {
                loader.use_mmap = false;
                break;
            }
        }
    }
    // Has to follow the block above, because it depends on the final value of use_mmap.
    if (loader.lazy_reads.mode == 1 && !loader.use_mmap) {
        for (const tarn_model_device & d : devices) {
            if (!dev_wraps_host_memory(d.dev)) {
                loader.lazy_reads.mode = 0;
                break;
            }
        }
    }
    const int32_t load_mode = params.load_mode == TARN_LOAD_MODE_AUTO
                                  ? (loader.use_mmap ? TARN_LOAD_MODE_MMAP : TARN_LOAD_MODE_NONE)
                                  : params.load_mode;
    TARN_LOG_INFO("%s: loading model tensors, this can take a while... (load_mode = %s)\n", TAG,
                  tarn_load_mode_name(load_mode));

    pi.cpu_buft_list = make_cpu_buft_list(devices, params.use_extra_bufts, params.no_host);
    for (const tarn_model_device & d : devices) {
        // The lists are keyed by device, so a device that appears twice is handled once.
        if (pi.gpu_buft_list.count(d.dev) != 0) {
            continue;
        }
        tarn_buft_list list = make_gpu_buft_list(d.dev, params.split_mode, params.tensor_split);
        // The CPU types go after the device's own types, which leaves them as the later choices.
        list.insert(list.end(), pi.cpu_buft_list.begin(), pi.cpu_buft_list.end());
        pi.gpu_buft_list.emplace(d.dev, std::move(list));
    }

    nabla_backend_dev_t cpu_dev = cpu_device();
    if (cpu_dev == nullptr) {
        throw std::runtime_error(tarn_format("%s: no CPU backend found", TAG));
    }

    std::vector<nabla_backend_dev_t> model_devs;
    for (const tarn_model_device & d : devices) {
        model_devs.push_back(d.dev);
    }
    const std::vector<float> splits = tarn_layer_split_fractions(model_devs, params.tensor_split, cpu_dev);

    std::vector<int> ordinals(n_layer_all, 0);
    int n_ordinals = 0;
    for (uint32_t il = 0; il < n_layer_all; il++) {
        const int64_t iw = (int64_t) weight_layer(il);
        NABLA_ASSERT(iw >= 0 && iw <= il);
        // A layer that owns its weights takes the next ordinal, and a layer that reuses another's
        // weights takes that layer's ordinal, so both land on the same device. If weight_layer
        // gives 0, 1, 0, 1, the ordinals are 0, 1, 0, 1 and U is 2. The assertion iw <= il
        // guarantees that ordinals[iw] is already set.
        ordinals[il] = iw == (int64_t) il ? n_ordinals++ : ordinals[iw];
    }
    const int U = n_ordinals;
    // Offloading fills from the end, with the output counted as one layer. With U = 32 and 10 GPU
    // layers the start is 23, which covers ordinals 23 to 31 plus the output at 32. A count of 99
    // gives a start of 0 and 33 offloaded layers; a count of 0 gives a start of 33 and offloads
    // nothing.
    const int i_gpu_start = std::max(U - n_gpu_layers + 1, 0);
    const int act_gpu_layers = devices.empty() ? 0 : std::min(n_gpu_layers, U + 1);

    auto layer_device = [&](uint32_t il, int ordinal) {
        tarn_model_impl::layer_dev ld;
        const int idx = tarn_layer_device_index(ordinal, i_gpu_start, act_gpu_layers, splits);
        if (idx >= 0) {
            ld.dev = model_devs[idx];
            // The placement keeps pointers into these lists, so they must be complete before this
            // point and stay unchanged afterwards.
            ld.buft_list = &pi.gpu_buft_list.at(ld.dev);
        } else {
            ld.dev = cpu_dev;
            ld.buft_list = &pi.cpu_buft_list;
        }
        TARN_LOG_DEBUG("load_tensors: layer %3d assigned to device %s, is_swa = %d\n", (int) il,
                       nabla_backend_dev_name(ld.dev), il < n_layer_all ? (int) hparams.is_swa(il) : 0);
        return ld;
    };
    // The input stage stays on the CPU whatever the GPU layer count is.
    pi.dev_input = {cpu_dev, &pi.cpu_buft_list};
    pi.dev_layer.resize(n_layer_all);
    for (uint32_t il = 0; il < n_layer_all; il++) {
        pi.dev_layer[il] = layer_device(il, ordinals[il]);
    }
    // The output takes ordinal U, one past the last layer, so with a GPU layer count of 1 it is
    // the only part that is offloaded.
    pi.dev_output = layer_device(n_layer_all, U);

    if (hparams.n_expert > 0 && hparams.n_expert_used_max() == 0) {
        throw std::runtime_error("model has expert layers but no expert layers are used");
    }

    layers.resize(n_layer_all);
    // Architecture code fills the weight slots here. The scale lookups below depend on that, since
    // they search only beside weights that were created, and they leave scales it has already set
    // alone.
    load_arch_tensors(loader);

    // Optional scales of the KV cache and of every projection.
    const int64_t n_expert = hparams.n_expert;
    for (uint32_t il = 0; il < n_layer_all; il++) {
        tarn_layer & layer = layers[il];
        const int bid = (int) il;
        if (hparams.has_kv(il)) {
            layer.k_scale = tarn_model_create_tensor(this, {arch, LLM_TENSOR_ATTN_K, "k_scale", bid, -1}, {1},
                                                     TARN_TENSOR_NOT_REQUIRED);
            layer.v_scale = tarn_model_create_tensor(this, {arch, LLM_TENSOR_ATTN_V, "v_scale", bid, -1}, {1},
                                                     TARN_TENSOR_NOT_REQUIRED);
            if ((layer.k_scale != nullptr && layer.k_scale->type != NABLA_TYPE_F32) ||
                (layer.v_scale != nullptr && layer.v_scale->type != NABLA_TYPE_F32)) {
                throw std::runtime_error(tarn_format("KV cache scales for layer %d must be F32", bid));
            }
        }
        for (const proj_slots & p : PROJECTIONS) {
            // In the fused layout ffn_up_exps is null although its weight exists inside
            // ffn_gate_up_exps, so this case must get past the null test below.
            const bool fused_up = p.id == LLM_TENSOR_FFN_UP_EXPS && layer.ffn_gate_up_exps != nullptr;
            if ((layer.*p.weight == nullptr && !fused_up) || layer.*p.scale != nullptr) {
                continue;
            }
            const std::vector<int64_t> shape = {p.per_expert ? n_expert : 1};
            layer.*p.scale =
                tarn_model_create_tensor(this, {arch, p.id, "scale", bid, -1}, shape, TARN_TENSOR_NOT_REQUIRED);
            if (fused_up) {
                if (layer.*p.scale != nullptr) {
                    throw std::runtime_error(
                        tarn_format("ffn_up_exps.scale and ffn_gate_up_exps.weight both exist for layer %d", bid));
                }
                // The scale of the fused tensor is kept in the up-experts slot. A separate up
                // scale beside a fused weight would compete for the same slot, so that combination
                // is refused above.
                layer.*p.scale = tarn_model_create_tensor(this, {arch, LLM_TENSOR_FFN_GATE_UP_EXPS, "scale", bid, -1},
                                                          shape, TARN_TENSOR_NOT_REQUIRED);
            }
        }
        for (const proj_slots & p : PROJECTIONS) {
            if (layer.*p.weight == nullptr || layer.*p.input_scale != nullptr) {
                continue;
            }
            const std::vector<int64_t> shape = {p.per_expert ? n_expert : 1};
            layer.*p.input_scale =
                tarn_model_create_tensor(this, {arch, p.id, "input_scale", bid, -1}, shape, TARN_TENSOR_NOT_REQUIRED);
        }
    }
    if (output != nullptr) {
        // Compared by name and not by pointer, so a second tensor object made from the embedding
        // also counts as tied.
        const bool tied = tok_embd != nullptr && strcmp(nabla_get_name(output), nabla_get_name(tok_embd)) == 0;
        // a model built from metadata alone would otherwise get placeholder scales for a tied output
        const int scale_flags = TARN_TENSOR_NOT_REQUIRED | (tied ? TARN_TENSOR_FILES_ONLY : 0);
        if (output_s == nullptr) {
            output_s = tarn_model_create_tensor(this, {arch, LLM_TENSOR_OUTPUT, "scale", -1, -1}, {1}, scale_flags);
        }
        if (output_in_s == nullptr) {
            output_in_s =
                tarn_model_create_tensor(this, {arch, LLM_TENSOR_OUTPUT, "input_scale", -1, -1}, {1}, scale_flags);
        }
        if (tied && (output_s != nullptr || output_in_s != nullptr)) {
            throw std::runtime_error("output scales require a separate output weight");
        }
    }

    post_create_tensors();
    loader.done_getting_tensors();

    if (tok_embd != nullptr && loader.lazy_reads.contains(tok_embd)) {
        TARN_LOG_INFO("%s: enabling prefetch for '%s'\n", TAG, nabla_get_name(tok_embd));
        prefetch_set[tok_embd] = true;
    }

    // Weight scales: "<stem>.scale" beside "<stem>.weight", one value per expert or per matrix.
    std::map<std::string, struct nabla_tensor *> created;
    // Gathers the tensors of all contexts under one name map, because a weight and its scale can
    // sit in different buffer types and therefore in different contexts.
    for (const auto & entry : loader.ctx_map) {
        struct nabla_context * ctx = entry.second.get();
        for (struct nabla_tensor * t = nabla_get_first_tensor(ctx); t != nullptr; t = nabla_get_next_tensor(ctx, t)) {
            created.emplace(nabla_get_name(t), t);
        }
    }
    for (const auto & entry : created) {
        const std::string & name = entry.first;
        if (!ends_with(name, ".scale")) {
            continue;
        }
        // The suffix is 6 characters long, so blk.0.ffn_up.scale leads to blk.0.ffn_up.weight.
        // Names ending in input_scale or k_scale have no dot before the word and were skipped
        // above.
        auto w_it = created.find(name.substr(0, name.size() - 6) + ".weight");
        if (w_it == created.end()) {
            continue;
        }
        struct nabla_tensor * w = w_it->second;
        struct nabla_tensor * s = entry.second;
        // ne[2] is the number of stacked matrices, and the scale must be a flat list of that many
        // values. A weight of {64, 128, 8} takes a scale of {8}, and a plain {64, 128} matrix
        // takes {1}. A scale of another shape is logged and left out, not treated as an error.
        if (w->ne[3] == 1 && nabla_nelements(s) == w->ne[2] && s->ne[0] == w->ne[2]) {
            weight_scales[w] = s;
        } else {
            TARN_LOG_DEBUG("%s: '%s' is not a weight scale for '%s', skipping\n", TAG, name.c_str(),
                           w_it->first.c_str());
        }
    }

    // Hints for the graph: f32 expert routing, and activations kept at 8 bits where asked.
    if (hparams.expert_gating_func == 4 || router_f32) {
        for (tarn_layer & layer : layers) {
            if (layer.ffn_gate_inp != nullptr) {
                weight_op_prec[layer.ffn_gate_inp] = 10;
            }
        }
    }
    std::vector<std::string> extra_names;
    const std::string names_key = loader.kv(LLM_KV_GENERAL_TENSOR_EXTRA_NAME);
    // The names and the flags are parallel arrays. Having no names is fine, but once they exist
    // the flags must be a bool array of the same length.
    if (loader.get_arr(names_key, extra_names, false)) {
        const std::string prec_key = loader.kv(LLM_KV_GENERAL_TENSOR_EXTRA_PREC_A4);
        const int64_t kid = nabf_find_key(loader.meta, prec_key.c_str());
        if (kid < 0 || nabf_get_kv_type(loader.meta, kid) != NABF_TYPE_ARRAY ||
            nabf_get_arr_type(loader.meta, kid) != NABF_TYPE_BOOL) {
            throw std::runtime_error(tarn_format("%s must be a bool array", prec_key.c_str()));
        }
        const size_t n_values = nabf_get_arr_n(loader.meta, kid);
        if (n_values != extra_names.size()) {
            throw std::runtime_error(tarn_format("%s tensor/value length mismatch (%zu vs %zu)", prec_key.c_str(),
                                                 extra_names.size(), n_values));
        }
        // Reading the array as raw bytes depends on the type and length checks just made.
        const uint8_t * values = (const uint8_t *) nabf_get_arr_data(loader.meta, kid);
        for (size_t i = 0; i < n_values; i++) {
            auto it = created.find(extra_names[i]);
            // Only a false flag sets the hint, and names that match no created tensor are passed
            // over.
            if (values[i] == 0 && it != created.end()) {
                weight_src_prec[it->second] = 30;
            }
        }
    }

    // This looks at the requested mode, not the resolved one, so the automatic mode does not lock
    // memory.
    const bool is_mlock = params.load_mode == TARN_LOAD_MODE_MLOCK || params.load_mode == TARN_LOAD_MODE_MMAP_MLOCK;
    // Must come after use_mmap is settled and before the buffer loop, which lays buffers over
    // these mappings.
    loader.init_mappings(true, is_mlock ? &pi.mlock_mmaps : nullptr);

    // Weights are known by name before any buffer exists: the meta device's split rules look up
    // each weight's reference tensor while its buffer is made.
    for (auto & entry : loader.ctx_map) {
        struct nabla_context * ctx = entry.second.get();
        for (struct nabla_tensor * t = ctx != nullptr ? nabla_get_first_tensor(ctx) : nullptr; t != nullptr;
             t = nabla_get_next_tensor(ctx, t)) {
            tensors_by_name.emplace_back(nabla_get_name(t), t);
        }
    }
    if (params.split_mode == TARN_SPLIT_MODE_TENSOR) {
        std::vector<const struct nabla_tensor *> split;
        for (auto & entry : loader.ctx_map) {
            struct nabla_context * ctx = entry.second.get();
            // Only tensors on meta buffer types are checked, and this happens before any buffer is
            // made for them.
            if (ctx == nullptr || !nabla_backend_buft_is_meta(entry.first.second)) {
                continue;
            }
            for (struct nabla_tensor * t = nabla_get_first_tensor(ctx); t != nullptr;
                 t = nabla_get_next_tensor(ctx, t)) {
                split.push_back(t);
            }
        }
        tarn_meta_check_split_states(*this, split);
    }

    // One buffer per weight context: wrapped mapped memory where the device can use it.
    for (auto & entry : loader.ctx_map) {
        // The contexts are keyed by a lazy flag and a buffer type.
        const bool lazy = entry.first.first;
        nabla_backend_buffer_type_t buft = entry.first.second;
        struct nabla_context * ctx = entry.second.get();
        if (ctx == nullptr || nabla_get_first_tensor(ctx) == nullptr) {
            continue;
        }
        nabla_backend_dev_t dev = nabla_backend_buft_get_device(buft);
        if (dev == nullptr) {
            dev = cpu_dev;
        }
        std::vector<nabla_backend_buffer_holder> bufs;
        // Wrapping needs three things: mapped data (use_mmap, or a lazy context in a real load), a
        // device that accepts host memory, and the device's default buffer type. Other types, such
        // as repacked ones, get a buffer of their own and have the data copied in.
        const bool wrap = (loader.use_mmap || (lazy && !loader.no_alloc)) && dev_wraps_host_memory(dev) &&
                          buft == nabla_backend_dev_buffer_type(dev);
        if (wrap) {
            NABLA_ASSERT(!loader.no_alloc);
            const size_t max_size = nabla_get_max_tensor_size(ctx);
            for (uint32_t idx = 0; idx < loader.files.size() && idx < loader.mappings.size(); idx++) {
                uint8_t * addr = (uint8_t *) loader.mappings[idx]->addr();
                // Ranges are begin and end offsets in the file, so (4096, 12288) becomes a buffer
                // of 8192 bytes starting at addr + 4096. A context whose tensors lie in several
                // files or ranges ends up with several buffers.
                for (const auto & range : loader.get_mapping_ranges(idx, ctx)) {
                    nabla_backend_buffer_t buf = nabla_backend_dev_buffer_from_host_ptr(
                        dev, addr + range.first, range.second - range.first, max_size);
                    if (buf == nullptr) {
                        throw std::runtime_error(
                            tarn_format("unable to allocate %s buffer", nabla_backend_buft_name(buft)));
                    }
                    bufs.emplace_back(buf);
                }
            }
        } else {
            nabla_backend_buffer_t buf = nullptr;
            // Without allocation, the tensors of the context share one buffer of size zero. They
            // then have a buffer type that can be queried but no data, a state that
            // create_shared_weight_views and memory_breakdown both handle.
            if (loader.no_alloc) {
                buf = nabla_backend_buft_alloc_buffer(buft, 0);
                for (struct nabla_tensor * t = nabla_get_first_tensor(ctx); t != nullptr && buf != nullptr;
                     t = nabla_get_next_tensor(ctx, t)) {
                    t->buffer = buf;
                }
            } else {
                buf = nabla_backend_alloc_ctx_tensors_from_buft(ctx, buft);
            }
            if (buf == nullptr) {
                throw std::runtime_error(tarn_format("unable to allocate %s buffer", nabla_backend_buft_name(buft)));
            }
            bufs.emplace_back(buf);
            if (is_mlock && !loader.no_alloc && nabla_backend_buffer_is_host(buf)) {
                // The tensors may sit in buffers other than buf itself, so the buffers are
                // collected from the tensors, and the set makes sure that each is locked once.
                // Wrapped memory is not handled here; its locks go through mlock_mmaps.
                std::set<nabla_backend_buffer_t> distinct;
                for (struct nabla_tensor * t = nabla_get_first_tensor(ctx); t != nullptr;
                     t = nabla_get_next_tensor(ctx, t)) {
                    if (t->buffer != nullptr) {
                        distinct.insert(t->buffer);
                    }
                }
                for (nabla_backend_buffer_t b : distinct) {
                    auto lock = std::make_unique<tarn_mlock>();
                    lock->init(nabla_backend_buffer_get_base(b));
                    lock->grow_to(nabla_backend_buffer_get_size(b));
                    pi.mlock_bufs.push_back(std::move(lock));
                }
            }
        }
        for (auto & b : bufs) {
            nabla_backend_buffer_set_usage(b.get(), NABLA_BACKEND_BUFFER_USAGE_WEIGHTS);
        }
        // The context moves out of the loader's map here. From now on it must be reached through
        // pi.ctxs_bufs, since the map entry is left empty.
        pi.ctxs_bufs.push_back({std::move(entry.second), std::move(bufs)});
    }

    if (tarn_supports_gpu_offload()) {
        int n = std::min(U, n_gpu_layers);
        if (n > 0) {
            TARN_LOG_INFO("%s: offloading output layer to GPU\n", TAG);
            n--;
        }
        TARN_LOG_INFO("%s: offloading %d repeating layers to GPU\n", TAG, n);
        TARN_LOG_INFO("%s: offloaded %d/%d layers to GPU\n", TAG, std::min(n_gpu_layers, U + 1), U + 1);
    }

    for (const auto & cb : pi.ctxs_bufs) {
        for (const auto & b : cb.bufs) {
            TARN_LOG_INFO("%s: %12s model buffer size = %8.2f MiB\n", TAG, nabla_backend_buffer_name(b.get()),
                          nabla_backend_buffer_get_size(b.get()) / 1048576.0);
        }
    }

    // There is no data to read, so the load ends here, without rotation tables but with the views
    // in place.
    if (loader.no_alloc) {
        create_shared_weight_views();
        return true;
    }

    if (!loader.use_mmap) {
        // Device data first, so host reads overlap nothing the device still waits for.
        std::stable_partition(pi.ctxs_bufs.begin(), pi.ctxs_bufs.end(), [](const tarn_model_impl::ctx_bufs & cb) {
            // The first buffer speaks for the whole context, and a context without buffers counts
            // as host. The stable partition keeps the order within both groups.
            return !cb.bufs.empty() && !nabla_backend_buffer_is_host(cb.bufs[0].get());
        });
    }
    for (auto & cb : pi.ctxs_bufs) {
        std::vector<nabla_backend_buffer_t> bufs;
        for (const auto & b : cb.bufs) {
            bufs.push_back(b.get());
        }
        // A false result ends the load at once, with the mappings still owned by the loader.
        if (!loader.load_all_data(cb.ctx.get(), bufs, is_mlock ? &pi.mlock_mmaps : nullptr, params.progress_callback,
                                  params.progress_callback_user_data)) {
            return false;
        }
    }
    // Wrapped buffers point into the mapped files, so the model takes over the mappings to keep
    // those addresses valid after the loader is gone.
    for (auto & m : loader.mappings) {
        pi.mappings.push_back(std::move(m));
    }
    loader.mappings.clear();

    if (scalar != nullptr) {
        // The value is read back through the backend because the tensor may live in device memory,
        // which is possible only once its data is loaded.
        nabla_backend_tensor_get(scalar, &scalar_value, 0, sizeof(float));
    }
    // This comes after the load loop because it appends its own contexts, already filled, to
    // pi.ctxs_bufs, and the loader must not try to read them from the files. It comes before the
    // views so that they can inherit the rotation entries.
    load_tensors_hadamard(*this);
    create_shared_weight_views();
    return true;
}

// ---- shared weight views ----

void tarn_model::create_shared_weight_views() {
    // Gives each layer slot that holds a host weight a view of its own, so layers that share one
    // weight no longer hold the same tensor pointer. Hints, rotations and scales are keyed by
    // pointer, so they are repeated for each view, and the original keys stay in place. The data
    // is not copied. The slot addresses point into layers, which therefore must not be resized
    // while this runs.
    struct slot_ref {
        size_t il;
        struct nabla_tensor ** slot;
    };
    std::vector<slot_ref> collected;
    for (size_t il = 0; il < layers.size(); il++) {
        layers[il].for_each_slot([&](struct nabla_tensor *& slot) {
            if (slot == nullptr) {
                return;
            }
            // Weights in device memory keep their original tensor in the slot.
            if (slot->buffer != nullptr && nabla_backend_buffer_is_host(slot->buffer)) {
                collected.push_back({il, &slot});
            }
        });
    }
    if (collected.empty()) {
        return;
    }
    // Exactly enough room for the metadata of one view per collected slot, with no data allocated.
    struct nabla_init_params ip = {collected.size() * nabla_tensor_overhead(), nullptr, true};
    tarn_nabla_context_ptr ctx(nabla_init(ip));
    if (!ctx) {
        throw std::runtime_error("failed to create the context for the shared weight views");
    }
    std::vector<std::unordered_map<struct nabla_tensor *, struct nabla_tensor *>> replaced(layers.size());
    for (const slot_ref & ref : collected) {
        struct nabla_tensor * w = *ref.slot;
        struct nabla_tensor * v = nabla_view_tensor(ctx.get(), w);
        nabla_set_name(v, nabla_get_name(w));
        // A weight without data comes from a load without allocation. There is no address to set
        // the view up with, so it only takes over the buffer.
        if (w->data == nullptr) {
            v->buffer = w->buffer;
        } else if (nabla_backend_view_init(v) != NABLA_STATUS_SUCCESS) {
            throw std::runtime_error(tarn_format("failed to create a view of %s", nabla_get_name(w)));
        }
        auto op = weight_op_prec.find(w);
        if (op != weight_op_prec.end()) {
            weight_op_prec[v] = op->second;
        }
        auto src = weight_src_prec.find(w);
        if (src != weight_src_prec.end()) {
            weight_src_prec[v] = src->second;
        }
        // The graph meets the view, so it carries the folded weight's rotation too.
        auto folded = hadamard.folded.find(w);
        if (folded != hadamard.folded.end()) {
            // The entry is copied out first because inserting into the unordered map can rehash it
            // and invalidate the iterator.
            const tarn_hadamard_entry entry = folded->second;
            hadamard.folded[v] = entry;
        }
        replaced[ref.il][w] = v;
        *ref.slot = v;
    }
    // This needs a second pass: a scale can itself be replaced by a view, perhaps later than its
    // weight, so the replacements must be complete first. The view of a weight is paired with the
    // scale's view from the same layer, or with the original scale when that was not replaced, for
    // instance because it is in device memory.
    for (size_t il = 0; il < layers.size(); il++) {
        for (const auto & wv : replaced[il]) {
            auto s = weight_scales.find(wv.first);
            if (s == weight_scales.end()) {
                continue;
            }
            auto sv = replaced[il].find(s->second);
            weight_scales[wv.second] = sv != replaced[il].end() ? sv->second : s->second;
        }
    }
    // The views must live as long as the slots that now point to them, so the model keeps their
    // context.
    pimpl->views_ctx = std::move(ctx);
}

// Adds up weight memory per buffer type. After a normal load these are the actual buffer sizes,
// including the rotation and sign tables. After a load without allocation the buffers are empty,
// so the size that the context's tensors would take is computed instead.
std::map<nabla_backend_buffer_type_t, size_t> tarn_model::memory_breakdown() const {
    std::map<nabla_backend_buffer_type_t, size_t> out;
    for (const auto & cb : pimpl->ctxs_bufs) {
        if (!params.no_alloc) {
            for (const auto & b : cb.bufs) {
                out[nabla_backend_buffer_get_type(b.get())] += nabla_backend_buffer_get_size(b.get());
            }
            continue;
        }
        const auto & bufs = cb.bufs;
        // The load without allocation makes one empty buffer per context, and a null base confirms
        // that this is the one found here.
        NABLA_ASSERT(bufs.size() == 1);
        nabla_backend_buffer_t buf = bufs[0].get();
        NABLA_ASSERT(nabla_backend_buffer_get_base(buf) == nullptr);
        nabla_backend_buffer_type_t buft = nabla_backend_buffer_get_type(buf);
        out[buft] += nabla_backend_alloc_ctx_tensors_from_buft_size(cb.ctx.get(), buft);
    }
    return out;
}
