/*
 * Implements the model object from creation to teardown, together with the plain functions that
 * query it. A factory picks the class for an architecture, first from a mutex-guarded table of
 * registered makers and then from the built-in ones, and throws if neither has it. The loading
 * steps then fill the hyper-parameters, vocabulary and totals that the queries and the printout
 * read, so those are meaningful only after loading. In between sit helpers for loading and graph
 * building: rotary parameters per layer, buffer-type choice, flags for next-n tensors and reading
 * weights back as floats.
 */
#include "loader/tarn-model.h"

#include "nabla-backend-meta.h"
#include "base/tarn-impl.h"
#include "tarn-arch-base.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <stdexcept>

// ---- construction and destruction ----

tarn_model::tarn_model(const tarn_model_params & params) : params(params), pimpl(std::make_unique<tarn_model_impl>()) {
    // The unqualified name is the constructor's argument, which hides the member of the same name.
    // The caller's array must hold tarn_max_devices() entries, since that many are copied.
    if (params.tensor_split != nullptr) {
        // The caller's array need not outlive the call that created the model.
        pimpl->tensor_split.assign(params.tensor_split, params.tensor_split + tarn_max_devices());
        // The member now points into the vector owned by pimpl, so resizing that vector later
        // would leave params.tensor_split dangling.
        this->params.tensor_split = pimpl->tensor_split.data();
    }
    // The override list ends at an entry with a null pattern, so a list whose first entry has one
    // counts as empty. The answer is stored, and the later query need not touch the caller's list.
    pimpl->has_tensor_overrides =
        params.tensor_buft_overrides != nullptr && params.tensor_buft_overrides[0].pattern != nullptr;
}

tarn_model::~tarn_model() {
    // The loop ends only because freeing an adapter takes it out of loras. The first element is
    // fetched anew each round, as an iterator held across the call would be invalid after the
    // removal.
    while (!loras.empty()) {
        tarn_adapter_lora_free(*loras.begin());
    }
    // The private part holds the buffers the weights live in: it goes first, the remaining
    // members follow in reverse order of declaration.
    pimpl.reset();
}

// The tarn_model part is constructed first, so its arch member already exists when tn_arch is
// initialized from it.
tarn_model_base::tarn_model_base(const tarn_model_params & params) : tarn_model(params), self(this), tn_arch(arch) {}

void tarn_model_free(struct tarn_model * model) { delete model; }

// ---- per-layer rotary embedding ----

struct nabla_tensor * tarn_model::get_rope_factors(const tarn_rope_cparams & cp, uint32_t il) const {
    // A model without per-layer data, or an index past its end, has no factors; null is an
    // ordinary answer here, not an error.
    if (il >= layers.size()) {
        return nullptr;
    }
    const tarn_layer & layer = layers[il];
    // A layer's own frequency tensor wins over the long and short pair, whatever the context
    // length.
    if (layer.rope_freqs != nullptr) {
        return layer.rope_freqs;
    }
    // The comparison is strict. With an original context of 4096, a sequence of 4096 still uses
    // the short factors and one of 4097 uses the long ones. Either tensor may be null if the layer
    // has none.
    if (cp.n_ctx_seq > hparams.n_ctx_orig_yarn) {
        return layer.rope_long;
    }
    return layer.rope_short;
}

// Sliding-window layers take the model's own value and ignore the context's setting; the other
// layers follow the context. An override of the base frequency in the context therefore does not
// reach windowed layers.
float tarn_model::get_rope_freq_base(const tarn_rope_cparams & cp, uint32_t il) const {
    return hparams.is_swa(il) ? hparams.freq_base_swa : cp.rope_freq_base;
}

float tarn_model::get_rope_freq_scale(const tarn_rope_cparams & cp, uint32_t il) const {
    return hparams.is_swa(il) ? hparams.freq_scale_swa : cp.rope_freq_scale;
}

// Gathers what a rotary operation needs for one layer: shape and mode from the hyper-parameters,
// the YaRN values from the context, and base, scale and factors from the three getters above.
tarn_rope_params tarn_model::layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const {
    tarn_rope_params rp;
    // Zero dimensions mark a layer without rotary embedding, so a caller has to look at n_dims
    // before applying the rotation.
    rp.n_dims = hparams.has_rope(il) ? (int32_t) hparams.n_rot(il) : 0;
    // With n_lora_kv set, the offset is the part of the key head that is not rotated: a head of
    // 128 with 64 rotated dimensions gives 64. Both values are cast to signed before the
    // subtraction, so it does not wrap around.
    rp.n_offs = hparams.n_lora_kv != 0 ? (int32_t) hparams.n_embd_head_k(il) - (int32_t) hparams.n_rot(il) : 0;
    rp.mode = hparams.rope_type;
    rp.n_ctx_orig = (int32_t) cp.n_ctx_orig_yarn;
    rp.freq_base = get_rope_freq_base(cp, il);
    rp.freq_scale = get_rope_freq_scale(cp, il);
    rp.ext_factor = cp.yarn_ext_factor;
    rp.attn_factor = cp.yarn_attn_factor;
    rp.beta_fast = cp.yarn_beta_fast;
    rp.beta_slow = cp.yarn_beta_slow;
    rp.factors = get_rope_factors(cp, il);
    return rp;
}

// Starts from the normal parameters and replaces five fields. The context's base and scale are
// used even on a sliding-window layer, and the factors are dropped; n_dims and the YaRN values
// stay as layer_attn_params set them.
tarn_rope_params tarn_model::layer_attn_params_alt(const tarn_rope_cparams & cp, uint32_t il) const {
    tarn_rope_params rp = layer_attn_params(cp, il);
    rp.mode = TARN_ROPE_TYPE_NEOX;
    rp.n_offs = 0;
    rp.freq_base = cp.rope_freq_base;
    rp.freq_scale = cp.rope_freq_scale;
    rp.factors = nullptr;
    return rp;
}

// ---- buffer-type choice ----

namespace {

// Lets a unique_ptr own the context, so the probe below frees it on each way out, including an
// exception.
struct nabla_context_deleter_local {
    void operator()(struct nabla_context * ctx) const { nabla_free(ctx); }
};

// Whether the device can run an addition of two n_embd vectors held in that buffer type.
bool buft_supported(nabla_backend_dev_t dev, nabla_backend_buffer_type_t buft, int64_t n_embd) {
    // The last field turns allocation off, so the context holds tensor headers and no data. Room
    // for eight headers is ample for the three tensors made here.
    struct nabla_init_params ip = {8 * nabla_tensor_overhead(), nullptr, true};
    std::unique_ptr<struct nabla_context, nabla_context_deleter_local> ctx(nabla_init(ip));
    if (!ctx) {
        throw std::runtime_error("failed to create nabla context");
    }
    // A buffer of size zero is enough: it exists so that the operands carry a buffer of the type
    // being probed when the device is asked. No addition is ever computed.
    nabla_backend_buffer_holder buf(nabla_backend_buft_alloc_buffer(buft, 0));
    struct nabla_tensor * a = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, n_embd);
    struct nabla_tensor * b = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, n_embd);
    struct nabla_tensor * op = nabla_add(ctx.get(), a, b);
    // The source array has a fixed length and its unused slots are null, hence the test before the
    // buffer is attached.
    for (struct nabla_tensor * src : op->src) {
        if (src != nullptr) {
            src->buffer = buf.get();
        }
    }
    return nabla_backend_dev_supports_op(dev, op);
}

}   // namespace

// Walks the layer's candidates in list order and returns the first one its device can use, so the
// order of the list is the preference. An index outside dev_layer throws out_of_range from at().
// The probe is repeated on each call, as nothing is cached.
nabla_backend_buffer_type_t tarn_model::select_buft(uint32_t il) const {
    const tarn_model_impl::layer_dev & ld = pimpl->dev_layer.at(il);
    if (ld.buft_list != nullptr) {
        for (const auto & entry : *ld.buft_list) {
            if (buft_supported(entry.first, entry.second, hparams.n_embd)) {
                return entry.second;
            }
        }
    }
    // Reached both when the layer has no list and when no entry passes the probe.
    throw std::runtime_error("no suitable buffer type found");
}

// ---- next-n tensors ----

std::pair<int, int> tarn_model::create_tensor_nextn(const tarn_model_loader & ml, tarn_tensor_id id) const {
    // Each value is a set of loading flags, the first for the main layers and the second for the
    // next-n layers; 0 means the tensors are required and loaded.
    int main = 0;
    int nextn = 0;
    if (hparams.n_layer_nextn > 0) {
        // The weight of block 0 stands for all main layers. If the file lacks it, the file is
        // taken to hold just the next-n part, and missing main tensors are then no error.
        const std::string main_name = tarn_tn_str({arch, id, "weight", 0, -1});
        if (ml.weights_map.find(main_name) == ml.weights_map.end()) {
            main = TARN_TENSOR_NOT_REQUIRED;
        }
        // Main layers use indices 0 to n_layer() - 1, so n_layer() is the index of the first
        // next-n layer. With 61 main layers the probe looks for the projection of block 61.
        const std::string nextn_name =
            tarn_tn_str({arch, LLM_TENSOR_NEXTN_EH_PROJ, "weight", (int) hparams.n_layer(), -1});
        if (ml.weights_map.find(nextn_name) == ml.weights_map.end()) {
            nextn = TARN_TENSOR_NOT_REQUIRED;
        }
    }
    // The flag is added with OR, so it can stand beside the not-required flag set above. It
    // applies even when the model has no next-n layers.
    if (!ml.load_nextn) {
        nextn |= TARN_TENSOR_SKIP;
    }
    return {main, nextn};
}

// ---- float read-back ----

void tarn_model::read_rows_f32(const struct nabla_tensor * w, int64_t r0, int64_t n, float * out) const {
    // The caller provides room in out for n times ne[0] floats, and r0 + n must not exceed the
    // number of rows; neither is checked here.
    const enum nabla_type type = w->type;
    const size_t row_size = nabla_row_size(type, w->ne[0]);
    // The read is one contiguous block, which requires rows stored without gaps when n is above 1.
    // For F16 rows of 4096 values, a row takes 8192 bytes, so r0 = 2 and n = 3 read 24576 bytes
    // from offset 16384.
    const size_t n_bytes = (size_t) n * row_size;
    const size_t offset = (size_t) r0 * w->nb[1];
    const int64_t n_values = n * w->ne[0];
    // No conversion is needed for F32, so the bytes go straight to the caller and the scratch
    // buffer is avoided.
    if (type == NABLA_TYPE_F32) {
        nabla_backend_tensor_get(w, out, offset, n_bytes);
        return;
    }
    std::vector<uint8_t> scratch(n_bytes);
    nabla_backend_tensor_get(w, scratch.data(), offset, n_bytes);
    if (type == NABLA_TYPE_F16) {
        nabla_fp16_to_fp32_row((const nabla_fp16_t *) scratch.data(), out, n_values);
    } else if (type == NABLA_TYPE_BF16) {
        nabla_bf16_to_fp32_row((const nabla_bf16_t *) scratch.data(), out, n_values);
    } else if (nabla_is_quantized(type) && nabla_get_type_traits(type)->to_float != nullptr) {
        nabla_get_type_traits(type)->to_float(scratch.data(), out, n_values);
    } else {
        // A type with no conversion ends the process rather than returning an error, since the
        // function has no way to report one.
        NABLA_ABORT("unsupported tensor type for dequantization: %s", nabla_type_name(type));
    }
}

// Counts layers that own their weights, meaning those that weight_layer maps to themselves. If
// four layers map to 0, 1, 0 and 1, the result is 2. Next-n layers are included because the loop
// runs to n_layer_all.
uint32_t tarn_model::n_weight_layers() const {
    uint32_t n = 0;
    for (uint32_t il = 0; il < hparams.n_layer_all; il++) {
        if (weight_layer(il) == il) {
            n++;
        }
    }
    return n;
}

// ---- generic loading steps ----

void tarn_model_base::load_stats(tarn_model_loader & ml) { tarn_load_stats(ml, pimpl->n_elements, pimpl->n_bytes); }

void tarn_model_base::load_hparams(tarn_model_loader & ml) {
    // The target bundles the members to be filled with a callback, so the generic reader can call
    // the architecture's load_arch_hparams without knowing the class. The callback captures this
    // and must not outlive the model.
    const tarn_hparams_target target = {
        arch,           hparams,     name,         type,
        nabf_kv,        nabf_kv_arr, cls_labels,   decision_labels,
        pimpl->n_bytes, pimpl->desc, pimpl->ftype, [this](tarn_model_loader & loader) { load_arch_hparams(loader); }};
    // Before the record: the folding metadata is checked even for a vocabulary-only load.
    validate_hadamard(*this, ml);
    tarn_load_hparams(target, ml);
}

void tarn_model_base::load_vocab(tarn_model_loader & ml) { vocab.load(ml, ml.kv); }

// ---- factory ----

namespace {

// Guards g_makers, which registration and model creation may use from different threads.
std::mutex g_makers_mutex;
std::map<tarn_arch, tarn_model_maker> g_makers;

}   // namespace

// Registering again for an architecture replaces the earlier maker, and a null maker removes the
// entry, after which creation falls back to the built-in class.
void tarn_model_register_class(tarn_arch arch, tarn_model_maker maker) {
    std::lock_guard<std::mutex> lock(g_makers_mutex);
    if (maker == nullptr) {
        g_makers.erase(arch);
    } else {
        g_makers[arch] = maker;
    }
}

tarn_model_ptr tarn_model_create(tarn_arch arch, const tarn_model_params & params) {
    // Architecture classes join here as they are built; "gptj" never has one.
    if (arch != LLM_ARCH_GPTJ) {
        // The maker is copied out under the lock and called after the lock is released. Since
        // std::mutex is not recursive, a maker that registers a class or creates another model
        // would otherwise deadlock.
        tarn_model_maker maker = nullptr;
        {
            std::lock_guard<std::mutex> lock(g_makers_mutex);
            auto it = g_makers.find(arch);
            if (it != g_makers.end()) {
                maker = it->second;
            }
        }
        // A registered maker takes precedence over a built-in class for the same architecture.
        if (maker != nullptr) {
            return maker(params);
        }
        // then the classes this library holds
        if (tarn_model_ptr builtin = tarn_model_create_builtin(arch, params)) {
            return builtin;
        }
    }
    // Reached for LLM_ARCH_GPTJ, which skips both lookups, and for an architecture that neither
    // lookup knows.
    throw std::runtime_error(std::string("unsupported model architecture: '") + tarn_arch_name(arch) + "'");
}

// Settles the architecture from the file, creates the model for it, and only then checks whether
// it can be split by tensor. It returns a model with nothing loaded yet; the failures detected
// here are reported by exception.
tarn_model_ptr tarn_model_create_for_loader(const tarn_model_loader & ml, const tarn_model_params & params) {
    tarn_arch arch = ml.get_arch();
    if (arch == LLM_ARCH_UNKNOWN) {
        throw std::runtime_error("unknown model architecture: '" + ml.get_arch_name() + "'");
    }
    // A looped model carries the same architecture name in its file, and the num_loops key tells
    // it apart. The mere presence of the key decides, not its value. The key is built from the
    // plain name before arch is changed.
    if (arch == LLM_ARCH_INKLING2) {
        const std::string key = tarn_format("%s.num_loops", tarn_arch_name(arch));
        if (nabf_find_key(ml.meta, key.c_str()) >= 0) {
            arch = LLM_ARCH_INKLING2_LOOP;
        }
    }
    tarn_model_ptr model = tarn_model_create(arch, params);
    // A registered maker receives only the parameters, so the architecture is recorded here, after
    // construction, including the switch to the loop variant.
    model->arch = arch;
    if (params.split_mode == TARN_SPLIT_MODE_TENSOR && !tarn_arch_supports_split_tensor(arch)) {
        throw std::runtime_error(std::string("TARN_SPLIT_MODE_TENSOR not implemented for architecture '") +
                                 tarn_arch_name(arch) + "'");
    }
    return model;
}

// ---- model-level helpers ----

struct nabla_tensor * tarn_model_get_tensor(const struct tarn_model * model, const char * name) {
    // A linear search by exact name that returns the first match, so repeated lookups over a large
    // model add up.
    for (const auto & entry : model->tensors_by_name) {
        if (entry.first == name) {
            return entry.second;
        }
    }
    return nullptr;
}

// The lookup is by tensor address, not by name, so the weight must be the very object the model
// holds. Null means no scale is recorded for it.
struct nabla_tensor * tarn_model_get_weight_scale(const struct tarn_model * model, const struct nabla_tensor * weight) {
    auto it = model->weight_scales.find(weight);
    return it == model->weight_scales.end() ? nullptr : it->second;
}

// Applies the precision settings recorded for a weight to a graph node that uses it. The weight
// must be the node's first source, as that is the key for both tables.
bool tarn_model_apply_weight_prec(const struct tarn_model * model, struct nabla_tensor * node) {
    const struct nabla_tensor * w = node->src[0];
    bool set = false;
    auto op = model->weight_op_prec.find(w);
    if (op != model->weight_op_prec.end()) {
        nabla_set_op_prec(node, op->second);
        set = true;
    }
    // The two tables are independent, so a node can get both settings. This one applies to source
    // 1, the operand beside the weight, and the result is true if either table had an entry.
    auto src = model->weight_src_prec.find(w);
    if (src != model->weight_src_prec.end()) {
        nabla_set_src_prec(node, src->second, 1);
        set = true;
    }
    return set;
}

// ---- public queries ----

namespace {

// Compares whole names, so "deepseek" does not match "deepseek2"; each variant has to be listed.
bool arch_in(tarn_arch arch, std::initializer_list<const char *> names) {
    const char * name = tarn_arch_name(arch);
    for (const char * n : names) {
        if (strcmp(name, n) == 0) {
            return true;
        }
    }
    return false;
}

// snprintf of the text; -1 with an empty text when there is none.
int32_t write_text(const std::string * text, char * buf, size_t buf_size) {
    if (text == nullptr) {
        // With a size of 0 not even the terminator may be written, and buf may then be null.
        if (buf_size > 0) {
            buf[0] = '\0';
        }
        return -1;
    }
    // The return value is the full length of the text, not the number of characters stored.
    // "abcde" with a buffer of 4 stores "abc" and returns 5, so a result of buf_size or more means
    // truncation, and a size of 0 can be used to ask for the length.
    return snprintf(buf, buf_size, "%s", text->c_str());
}

// The entry i steps from the first in the map's own order; null out of range.
const std::pair<const std::string, std::string> * meta_entry(const tarn_model * model, int32_t i) {
    // The negative test has to come first, since the cast to size_t would turn a negative index
    // into a huge one.
    if (i < 0 || (size_t) i >= model->nabf_kv.size()) {
        return nullptr;
    }
    auto it = model->nabf_kv.begin();
    // The map has no direct access by position, so the iterator is moved step by step. An index
    // stays valid for the same entry only as long as the map is not changed.
    std::advance(it, i);
    return &*it;
}

}   // namespace

// Like the queries after it, this dereferences model without a test, so a null model is not
// allowed.
uint32_t tarn_model_n_ctx_train(const struct tarn_model * model) { return model->hparams.n_ctx_train; }
uint32_t tarn_model_n_embd(const struct tarn_model * model) { return model->hparams.n_embd; }
uint32_t tarn_model_n_embd_inp(const struct tarn_model * model) { return model->hparams.n_embd_inp(); }
uint32_t tarn_model_n_embd_out(const struct tarn_model * model) { return model->hparams.n_embd_out(); }
uint32_t tarn_model_n_layer(const struct tarn_model * model) { return model->hparams.n_layer(); }
uint32_t tarn_model_n_layer_nextn(const struct tarn_model * model) { return model->hparams.n_layer_nextn; }

// Subtracts the next-n layers from the layers that own weights: 62 owning layers with one next-n
// layer give 61. Both operands are cast to signed first, so the subtraction is not done in
// unsigned arithmetic.
int32_t tarn_model_n_main_weight_layers(const struct tarn_model * model) {
    return (int32_t) model->n_weight_layers() - (int32_t) model->hparams.n_layer_nextn;
}

// A negative setting stands for offloading everything, reported as one more than the number of
// weight layers: 32 layers give 33. A setting of 0 or above is returned as given, even if it
// exceeds that count.
int32_t tarn_model_n_gpu_layers(const struct tarn_model * model) {
    return model->params.n_gpu_layers >= 0 ? model->params.n_gpu_layers : (int32_t) model->n_weight_layers() + 1;
}

uint32_t tarn_model_n_expert(const struct tarn_model * model) { return model->hparams.n_expert; }

// These two architectures report no window whatever n_swa holds, though tarn_model_create_memory
// requires a window type for them.
uint32_t tarn_model_n_swa(const struct tarn_model * model) {
    if (arch_in(model->arch, {"deepseek4", "deepseek41"})) {
        return 0;
    }
    return model->hparams.n_swa;
}

uint32_t tarn_model_n_cls_out(const struct tarn_model * model) { return model->hparams.n_cls_out; }
// The value is worked out from the architecture and hyper-parameters on each call rather than read
// from hparams.rope_type, the field that the printout and the layer parameters use.
int32_t tarn_model_rope_type(const struct tarn_model * model) {
    return tarn_arch_rope_type(model->arch, model->hparams);
}
// This total and the byte size after it are gathered by load_stats.
uint64_t tarn_model_n_params(const struct tarn_model * model) { return model->pimpl->n_elements; }
uint64_t tarn_model_size(const struct tarn_model * model) { return model->pimpl->n_bytes; }
int32_t tarn_model_ftype(const struct tarn_model * model) { return model->pimpl->ftype; }
size_t tarn_model_n_tensors(const struct tarn_model * model) { return model->tensors_by_name.size(); }
const char * tarn_model_arch_name(const struct tarn_model * model) { return tarn_arch_name(model->arch); }

// Together with the decoder query this gives three cases: "t5encoder" has only an encoder, the
// other three names here have both, and the rest have only a decoder.
bool tarn_model_has_encoder(const struct tarn_model * model) {
    return arch_in(model->arch, {"t5", "t5encoder", "eagle3", "dflash"});
}

bool tarn_model_has_decoder(const struct tarn_model * model) { return !arch_in(model->arch, {"t5encoder"}); }
bool tarn_model_is_hybrid(const struct tarn_model * model) { return tarn_arch_is_hybrid(model->arch); }
bool tarn_model_is_recurrent(const struct tarn_model * model) { return tarn_arch_is_recurrent(model->arch); }
bool tarn_model_supports_cfg(const struct tarn_model * model) { return model->hparams.classifier_free_guidance; }
int32_t tarn_model_decoder_start_token(const struct tarn_model * model) { return model->hparams.dec_start_token_id; }

int32_t tarn_model_realtime_delay_tokens(const struct tarn_model * model) {
    return (int32_t) model->hparams.realtime_delay_tokens;
}

int32_t tarn_model_selector_top_k(const struct tarn_model * model) { return (int32_t) model->hparams.selector_top_k; }

// Null stands for an empty list. The pointer refers to the model's own vector, with its length
// given by tarn_model_n_dflash_target_layers, and is valid only while that vector is unchanged.
const int32_t * tarn_model_dflash_target_layers(const struct tarn_model * model) {
    return model->target_layers.empty() ? nullptr : model->target_layers.data();
}

size_t tarn_model_n_dflash_target_layers(const struct tarn_model * model) { return model->target_layers.size(); }

// Reads decision_labels, not the cls_labels that the printout lists. The index is unsigned, so one
// upper bound is enough.
const char * tarn_model_cls_label(const struct tarn_model * model, uint32_t i) {
    return i < model->decision_labels.size() ? model->decision_labels[i].c_str() : nullptr;
}

const struct tarn_vocab * tarn_model_get_vocab(const struct tarn_model * model) { return &model->vocab; }

size_t tarn_model_n_devices(const struct tarn_model * model) { return model->devices.size(); }

nabla_backend_dev_t tarn_model_get_device(const struct tarn_model * model, int32_t i) {
    if (i < 0 || (size_t) i >= model->devices.size()) {
        return nullptr;
    }
    return model->devices[i].dev;
}

int32_t tarn_model_split_mode(const struct tarn_model * model) { return model->params.split_mode; }
// Null if the caller gave no split; otherwise it points to the model's own copy, which has
// tarn_max_devices() entries.
const float * tarn_model_tensor_split(const struct tarn_model * model) { return model->params.tensor_split; }
bool tarn_model_has_tensor_overrides(const struct tarn_model * model) { return model->pimpl->has_tensor_overrides; }
bool tarn_model_is_no_alloc(const struct tarn_model * model) { return model->params.no_alloc; }
nabla_backend_dev_t tarn_model_dev_output(const struct tarn_model * model) { return model->pimpl->dev_output.dev; }

// Can be called twice: with a null dst to learn the number of floats, then with a buffer of that
// size. A width of 4096 and 32000 rows give 131072000. The result is 0 if there is no vocabulary
// or no embedding tensor.
uint32_t tarn_model_aux_embd_size(const struct tarn_model * model, float * dst) {
    const struct nabla_tensor * t = model->tok_embd;
    if (tarn_vocab_n_tokens(&model->vocab) == 0 || t == nullptr) {
        return 0;
    }
    const int64_t nelements = nabla_nelements(t);
    // The count is computed in 64 bits and returned in 32, so a larger tensor stops the process
    // here instead of yielding a truncated size.
    NABLA_ASSERT(nelements <= UINT32_MAX);
    if (dst != nullptr) {
        model->read_rows_f32(t, 0, t->ne[1], dst);
    }
    return (uint32_t) nelements;
}

// Writes one embedding row per id, in the order of ids, so a repeated id is simply copied again.
// dst must have room for count times ne[0] floats; on success that number is returned, 12288 for
// three ids at a width of 4096.
uint64_t tarn_model_copy_tok_embd_rows(const struct tarn_model * model, const tarn_token * ids, uint32_t count,
                                       float * dst) {
    const struct nabla_tensor * t = model->tok_embd;
    if (tarn_vocab_n_tokens(&model->vocab) == 0 || t == nullptr || ids == nullptr || dst == nullptr) {
        return 0;
    }
    for (uint32_t i = 0; i < count; i++) {
        // Ids are checked as they are reached, so a bad one gives 0 after earlier rows have
        // already been written to dst. A caller that gets 0 must not rely on the contents.
        if (ids[i] < 0 || ids[i] >= t->ne[1]) {
            return 0;
        }
        // The index is widened before the multiplication, which keeps the offset from overflowing
        // 32 bits on long lists.
        model->read_rows_f32(t, ids[i], 1, dst + (size_t) i * t->ne[0]);
    }
    return (uint64_t) count * (uint64_t) t->ne[0];
}

int32_t tarn_model_meta_count(const struct tarn_model * model) { return (int32_t) model->nabf_kv.size(); }

int32_t tarn_model_meta_key_by_index(const struct tarn_model * model, int32_t i, char * buf, size_t buf_size) {
    const auto * entry = meta_entry(model, i);
    return write_text(entry ? &entry->first : nullptr, buf, buf_size);
}

int32_t tarn_model_meta_val_str_by_index(const struct tarn_model * model, int32_t i, char * buf, size_t buf_size) {
    const auto * entry = meta_entry(model, i);
    return write_text(entry ? &entry->second : nullptr, buf, buf_size);
}

// Shares the return convention of the two lookups by index: the text length if found, or -1 and an
// empty buffer if the key is absent.
int32_t tarn_model_meta_val_str(const struct tarn_model * model, const char * key, char * buf, size_t buf_size) {
    auto it = model->nabf_kv.find(key);
    return write_text(it == model->nabf_kv.end() ? nullptr : &it->second, buf, buf_size);
}

// Arrays live in a map of their own, so a key found here need not be found by the string lookups.
// An absent key gives -1, which differs from the 0 of an array that is present but empty.
int32_t tarn_model_meta_arr_count(const struct tarn_model * model, const char * key) {
    auto it = model->nabf_kv_arr.find(key);
    return it == model->nabf_kv_arr.end() ? -1 : (int32_t) it->second.size();
}

const char * tarn_model_meta_arr_str(const struct tarn_model * model, const char * key, int32_t i) {
    auto it = model->nabf_kv_arr.find(key);
    if (it == model->nabf_kv_arr.end() || i < 0 || (size_t) i >= it->second.size()) {
        return nullptr;
    }
    return it->second[i].c_str();
}

const char * tarn_model_meta_key_str(enum tarn_model_meta_key key) {
    // The enum value is the index into this table, so the order of the names must follow the enum.
    // There are twelve entries, and a value outside 0 to 11 gives null.
    static const char * const names[] = {
        "general.sampling.sequence", "general.sampling.top_k",           "general.sampling.top_p",
        "general.sampling.min_p",    "general.sampling.xtc_probability", "general.sampling.xtc_threshold",
        "general.sampling.temp",     "general.sampling.penalty_last_n",  "general.sampling.penalty_repeat",
        "general.sampling.mirostat", "general.sampling.mirostat_tau",    "general.sampling.mirostat_eta",
    };
    const int k = (int) key;
    return k >= 0 && k < (int) (sizeof(names) / sizeof(names[0])) ? names[k] : nullptr;
}

const char * tarn_model_chat_template(const struct tarn_model * model, const char * name) {
    // The name is part of the key, so a named template is looked up separately from the default
    // one, which is asked for with a null name.
    const std::string key = llm_kv(model->arch, name)(LLM_KV_TOKENIZER_CHAT_TEMPLATE);
    auto it = model->nabf_kv.find(key);
    if (it != model->nabf_kv.end()) {
        return it->second.c_str();
    }
    // The fallback applies only to the default template, and only to a Tekken vocabulary with
    // exactly 40 layers. It returns a short template name instead of template text, so callers
    // must accept both. A missing named template gives null.
    if (name == nullptr && model->vocab.get_pre_type() == TARN_VOCAB_PRE_TYPE_TEKKEN && model->layers.size() == 40) {
        return "mistral-v7-tekken";
    }
    return nullptr;
}

// ---- printout ----

namespace {

// One number when every layer has the same value, else "[v0, v1, ...]".
template <typename F> std::string tarn_format_per_layer(uint32_t n, F value) {
    // With n at 0 or 1 the loop does not run and value(0) is printed alone, so index 0 must be
    // readable even then. Values 8, 8, 8 print as "8", and 8, 8, 4 print as "[8, 8, 4]".
    bool same = true;
    for (uint32_t il = 1; il < n; il++) {
        same = same && value(il) == value(0);
    }
    if (same) {
        return std::to_string(value(0));
    }
    std::string text = "[";
    for (uint32_t il = 0; il < n; il++) {
        text += std::to_string(value(il));
        if (il + 1 < n) {
            text += ", ";
        }
    }
    return text + "]";
}

// Codes without a case, 0 and 3 among them, print as "unknown" rather than failing.
const char * gating_func_name(uint32_t func) {
    switch (func) {
        case 1: return "softmax";
        case 2: return "sigmoid";
        case 4: return "sqrtsoftplus";
        default: return "unknown";
    }
}

}   // namespace

void tarn_model::print_info() const {
    const char * tag = "print_info";
    const tarn_hparams & hp = hparams;
    // A scaling type missing from the name table throws out_of_range here, before a single line is
    // logged.
    const std::string rope_scaling_type = rope_scaling_type_names.at(hp.rope_scaling_type_train);
    // Kept at 1 or more because tarn_format_per_layer reads layer 0 even for a model with no
    // layers.
    const uint32_t n_all = std::max(hp.n_layer_all, 1u);

    TARN_LOG_INFO("%s: arch                  = %s\n", tag, tarn_arch_name(arch));
    TARN_LOG_INFO("%s: vocab_only            = %d\n", tag, hp.vocab_only);
    TARN_LOG_INFO("%s: no_alloc              = %d\n", tag, params.no_alloc);

    // A vocabulary-only load has no meaningful hyper-parameters to show, so the printout goes
    // straight to the vocabulary at the end.
    if (!hp.vocab_only) {
        TARN_LOG_INFO("%s: n_ctx_train           = %u\n", tag, hp.n_ctx_train);
        TARN_LOG_INFO("%s: n_embd_inp            = %u\n", tag, hp.n_embd_inp());
        TARN_LOG_INFO("%s: n_embd                = %u\n", tag, hp.n_embd);
        TARN_LOG_INFO("%s: n_embd_out            = %u\n", tag, hp.n_embd_out());
        TARN_LOG_INFO("%s: n_layer               = %u\n", tag, hp.n_layer());
        TARN_LOG_INFO("%s: n_layer_all           = %u\n", tag, hp.n_layer_all);
        TARN_LOG_INFO("%s: n_head                = %s\n", tag,
                      tarn_format_per_layer(n_all, [&](uint32_t il) { return hp.n_head(il); }).c_str());
        TARN_LOG_INFO("%s: n_head_kv             = %s\n", tag,
                      tarn_format_per_layer(n_all, [&](uint32_t il) { return hp.n_head_kv(il); }).c_str());
        TARN_LOG_INFO("%s: n_rot                 = %u\n", tag, hp.n_rot_full);
        TARN_LOG_INFO("%s: n_swa                 = %u\n", tag, hp.n_swa);
        TARN_LOG_INFO("%s: is_swa_any            = %u\n", tag, (uint32_t) hp.is_swa_any());
        // The record has no non-causal type of its own: the line always reads 0.
        TARN_LOG_INFO("%s: non_causal_type       = %d\n", tag, 0);
        TARN_LOG_INFO("%s: n_embd_head_k         = %u\n", tag, hp.n_embd_head_k_full);
        TARN_LOG_INFO("%s: n_embd_head_v         = %u\n", tag, hp.n_embd_head_v_full);
        TARN_LOG_INFO("%s: n_gqa                 = %s\n", tag,
                      tarn_format_per_layer(n_all, [&](uint32_t il) { return hp.n_gqa(il); }).c_str());
        TARN_LOG_INFO("%s: n_embd_k_gqa          = %s\n", tag,
                      tarn_format_per_layer(n_all, [&](uint32_t il) { return hp.n_embd_k_gqa(il); }).c_str());
        TARN_LOG_INFO("%s: n_embd_v_gqa          = %s\n", tag,
                      tarn_format_per_layer(n_all, [&](uint32_t il) { return hp.n_embd_v_gqa(il); }).c_str());
        TARN_LOG_INFO("%s: f_norm_eps            = %.1e\n", tag, hp.f_norm_eps);
        TARN_LOG_INFO("%s: f_norm_rms_eps        = %.1e\n", tag, hp.f_norm_rms_eps);
        TARN_LOG_INFO("%s: f_clamp_kqv           = %.1e\n", tag, hp.f_clamp_kqv);
        TARN_LOG_INFO("%s: f_max_alibi_bias      = %.1e\n", tag, hp.f_max_alibi_bias);
        TARN_LOG_INFO("%s: f_logit_scale         = %.1e\n", tag, hp.f_logit_scale);
        TARN_LOG_INFO("%s: f_attn_scale          = %.1e\n", tag, hp.f_attention_scale);
        TARN_LOG_INFO("%s: f_attn_value_scale    = %.4f\n", tag, hp.f_attn_value_scale);
        TARN_LOG_INFO("%s: n_ff                  = %s\n", tag,
                      tarn_format_per_layer(n_all, [&](uint32_t il) { return hp.n_ff(il); }).c_str());
        TARN_LOG_INFO("%s: n_expert              = %u\n", tag, hp.n_expert);
        // Only the value of layer 0 is shown, unlike the fields above that go through
        // tarn_format_per_layer. The same holds for n_ff_exp further down.
        TARN_LOG_INFO("%s: n_expert_used         = %u\n", tag, hp.n_expert_used(0));
        TARN_LOG_INFO("%s: n_expert_groups       = %d\n", tag, hp.n_expert_groups);
        TARN_LOG_INFO("%s: n_group_used          = %d\n", tag, hp.n_group_used);
        TARN_LOG_INFO("%s: causal attn           = %d\n", tag, hp.causal_attn);
        TARN_LOG_INFO("%s: pooling type          = %d\n", tag, hp.pooling_type);
        TARN_LOG_INFO("%s: rope type             = %d\n", tag, hp.rope_type);
        TARN_LOG_INFO("%s: rope scaling          = %s\n", tag, rope_scaling_type.c_str());
        TARN_LOG_INFO("%s: freq_base_train       = %.1f\n", tag, hp.freq_base_train);
        TARN_LOG_INFO("%s: freq_scale_train      = %g\n", tag, hp.freq_scale_train);
        // These fields have a meaning only with a sliding window, so they are left out for other
        // models.
        if (hp.swa_type != TARN_SWA_TYPE_NONE) {
            TARN_LOG_INFO("%s: freq_base_swa         = %.1f\n", tag, hp.freq_base_swa);
            TARN_LOG_INFO("%s: freq_scale_swa        = %g\n", tag, hp.freq_scale_swa);
            TARN_LOG_INFO("%s: n_embd_head_k_swa     = %u\n", tag, hp.n_embd_head_k_swa);
            TARN_LOG_INFO("%s: n_embd_head_v_swa     = %u\n", tag, hp.n_embd_head_v_swa);
            TARN_LOG_INFO("%s: n_rot_swa             = %u\n", tag, hp.n_rot_swa);
        }
        TARN_LOG_INFO("%s: n_ctx_orig_yarn       = %u\n", tag, hp.n_ctx_orig_yarn);
        TARN_LOG_INFO("%s: rope_yarn_log_mul     = %.4f\n", tag, hp.rope_yarn_log_mul);
        // A false flag prints "unknown" and not "no", because the absence of the mark does not
        // prove that the values are unchanged.
        TARN_LOG_INFO("%s: rope_finetuned        = %s\n", tag, hp.rope_finetuned ? "yes" : "unknown");
        if (arch_in(arch, {"granite"})) {
            // The mapping is printed only if some layer has an entry of 0 or above; negative
            // entries throughout mean there is nothing to show.
            bool any = false;
            for (uint32_t il = 0; il < hp.n_layer_all; il++) {
                any = any || hp.deepstack_mapping_arr[il] >= 0;
            }
            if (any) {
                TARN_LOG_INFO("%s: deepstack_mapping_arr = %s\n", tag, tarn_format_per_layer(n_all, [&](uint32_t il) {
                                                                           return hp.deepstack_mapping_arr[il];
                                                                       }).c_str());
            }
        }
        if (hp.rope_sections[0] || hp.rope_sections[1] || hp.rope_sections[2] || hp.rope_sections[3]) {
            TARN_LOG_INFO("%s: mrope sections        = [%d, %d, %d, %d]\n", tag, hp.rope_sections[0],
                          hp.rope_sections[1], hp.rope_sections[2], hp.rope_sections[3]);
        }
        if (hp.rope_section_order != 0) {
            // Only a non-zero order is looked up, and at() throws if that order has no name in the
            // table.
            TARN_LOG_INFO("%s: rope section order    = %s\n", tag, rope_section_order_names.at(hp.rope_section_order));
        }
        if (!cls_labels.empty()) {
            TARN_LOG_INFO("%s: n_cls_out             = %u\n", tag, hp.n_cls_out);
            for (size_t i = 0; i < cls_labels.size(); i++) {
                TARN_LOG_INFO("%s: cls_label[%2zu]         = %s\n", tag, i, cls_labels[i].c_str());
            }
        }
        // The state-space fields are chosen by architecture name, so a new architecture of this
        // kind has to be added to the list before its values appear.
        if (arch_in(arch, {"qwen3next", "qwen35", "qwen35moe", "clover_moe", "plamo2", "mamba", "mamba2", "jamba",
                           "falcon-h1", "nemotron_h", "nemotron_h_moe", "granitehybrid", "zonos3"})) {
            TARN_LOG_INFO("%s: ssm_d_conv            = %u\n", tag, hp.ssm_d_conv);
            TARN_LOG_INFO("%s: ssm_d_inner           = %u\n", tag, hp.ssm_d_inner);
            TARN_LOG_INFO("%s: ssm_d_state           = %u\n", tag, hp.ssm_d_state);
            TARN_LOG_INFO("%s: ssm_dt_rank           = %u\n", tag, hp.ssm_dt_rank);
            TARN_LOG_INFO("%s: ssm_n_group           = %u\n", tag, hp.ssm_n_group);
            TARN_LOG_INFO("%s: ssm_dt_b_c_rms        = %d\n", tag, hp.ssm_dt_b_c_rms);
        }
        TARN_LOG_INFO("%s: model type            = %s\n", tag, type_name().c_str());
        const double n_elements = (double) pimpl->n_elements;
        // The largest fitting unit is picked: 7240000000 parameters print as "7.24 B". K is the
        // last resort, so 500 parameters print as "0.50 K".
        if (n_elements >= 1e12) {
            TARN_LOG_INFO("%s: model params          = %.2f T\n", tag, n_elements * 1e-12);
        } else if (n_elements >= 1e9) {
            TARN_LOG_INFO("%s: model params          = %.2f B\n", tag, n_elements * 1e-9);
        } else if (n_elements >= 1e6) {
            TARN_LOG_INFO("%s: model params          = %.2f M\n", tag, n_elements * 1e-6);
        } else {
            TARN_LOG_INFO("%s: model params          = %.2f K\n", tag, n_elements * 1e-3);
        }
        TARN_LOG_INFO("%s: general.name          = %s\n", tag, name.c_str());

        if (arch_in(arch, {"deepseek"})) {
            TARN_LOG_INFO("%s: n_layer_dense_lead    = %d\n", tag, hp.n_layer_dense_lead);
            TARN_LOG_INFO("%s: n_ff_exp              = %d\n", tag, hp.n_ff_exp(0));
            TARN_LOG_INFO("%s: n_expert_shared       = %d\n", tag, hp.n_expert_shared);
            TARN_LOG_INFO("%s: expert_weights_scale  = %.1f\n", tag, hp.expert_weights_scale);
        }
        // The blocks from here on are independent tests rather than an else chain, so an
        // architecture named in several lists prints each of those blocks.
        if (arch_in(arch, {"deepseek2", "deepseek2-ocr", "deepseek32", "glm-dsa", "dots3note", "hy_v4", "hy_v4_flash",
                           "mistral4", "mistral-large4"})) {
            TARN_LOG_INFO("%s: n_layer_dense_lead    = %d\n", tag, hp.n_layer_dense_lead);
            TARN_LOG_INFO("%s: n_lora_q              = %d\n", tag, hp.n_lora_q);
            TARN_LOG_INFO("%s: n_lora_kv             = %d\n", tag, hp.n_lora_kv);
            TARN_LOG_INFO("%s: n_embd_head_k_mla     = %d\n", tag, hp.n_embd_head_k_mla());
            TARN_LOG_INFO("%s: n_embd_head_v_mla     = %d\n", tag, hp.n_embd_head_v_mla());
            TARN_LOG_INFO("%s: n_ff_exp              = %d\n", tag, hp.n_ff_exp(0));
            TARN_LOG_INFO("%s: n_expert_shared       = %d\n", tag, hp.n_expert_shared);
            TARN_LOG_INFO("%s: expert_weights_scale  = %.1f\n", tag, hp.expert_weights_scale);
            TARN_LOG_INFO("%s: expert_weights_norm   = %d\n", tag, hp.expert_weights_norm);
            TARN_LOG_INFO("%s: expert_gating_func    = %s\n", tag, gating_func_name(hp.expert_gating_func));
        }
        if (arch_in(arch, {"qwen2moe"})) {
            TARN_LOG_INFO("%s: n_ff_exp              = %d\n", tag, hp.n_ff_exp(0));
            TARN_LOG_INFO("%s: n_ff_shexp            = %d\n", tag, hp.n_ff_shexp);
        }
        if (arch_in(arch, {"qwen3moe", "qwen3vlmoe", "cohere2moe", "gpt-oss", "rnd1", "mellum"})) {
            TARN_LOG_INFO("%s: n_ff_exp              = %d\n", tag, hp.n_ff_exp(0));
        }
        if (arch_in(arch, {"minicpm", "nemotron_h_moe", "granite", "granitemoe", "granitehybrid", "graniteswitch"})) {
            TARN_LOG_INFO("%s: f_embedding_scale     = %f\n", tag, hp.f_embedding_scale);
            TARN_LOG_INFO("%s: f_residual_scale      = %f\n", tag, hp.f_residual_scale);
            TARN_LOG_INFO("%s: f_attention_scale     = %f\n", tag, hp.f_attention_scale);
            TARN_LOG_INFO("%s: n_ff_shexp            = %d\n", tag, hp.n_ff_shexp);
        }
        if (arch_in(arch, {"bailingmoe"})) {
            TARN_LOG_INFO("%s: n_layer_dense_lead    = %d\n", tag, hp.n_layer_dense_lead);
            TARN_LOG_INFO("%s: n_ff_exp              = %d\n", tag, hp.n_ff_exp(0));
            TARN_LOG_INFO("%s: n_expert_shared       = %d\n", tag, hp.n_expert_shared);
            TARN_LOG_INFO("%s: expert_weights_scale  = %.1f\n", tag, hp.expert_weights_scale);
            TARN_LOG_INFO("%s: expert_weights_norm   = %d\n", tag, hp.expert_weights_norm);
        }
        if (arch_in(arch, {"bailingmoe2", "bailingmoe3"})) {
            TARN_LOG_INFO("%s: n_layer_dense_lead    = %d\n", tag, hp.n_layer_dense_lead);
            TARN_LOG_INFO("%s: n_ff_exp              = %d\n", tag, hp.n_ff_exp(0));
            TARN_LOG_INFO("%s: n_ff_shexp            = %d\n", tag, hp.n_ff_shexp);
            TARN_LOG_INFO("%s: n_expert_shared       = %d\n", tag, hp.n_expert_shared);
            TARN_LOG_INFO("%s: expert_weights_scale  = %.1f\n", tag, hp.expert_weights_scale);
            TARN_LOG_INFO("%s: expert_weights_norm   = %d\n", tag, hp.expert_weights_norm);
            TARN_LOG_INFO("%s: expert_gating_func    = %s\n", tag, gating_func_name(hp.expert_gating_func));
            TARN_LOG_INFO("%s: n_layer_nextn         = %d\n", tag, hp.n_layer_nextn);
        }
        if (arch_in(arch, {"smallthinker", "lfm2moe"})) {
            TARN_LOG_INFO("%s: n_ff_exp              = %d\n", tag, hp.n_ff_exp(0));
            TARN_LOG_INFO("%s: expert_gating_func    = %s\n", tag, gating_func_name(hp.expert_gating_func));
        }
        if (arch_in(arch, {"grovemoe"})) {
            TARN_LOG_INFO("%s: n_ff_exp              = %d\n", tag, hp.n_ff_exp(0));
            TARN_LOG_INFO("%s: n_ff_chexp            = %d\n", tag, hp.n_ff_chexp);
            TARN_LOG_INFO("%s: n_group_experts       = %d\n", tag, hp.n_group_experts);
            TARN_LOG_INFO("%s: expert_group_scale    = %.2f\n", tag, hp.expert_group_scale);
        }
    }

    // Runs for each model, including one loaded for its vocabulary alone.
    vocab.print_info();
}
