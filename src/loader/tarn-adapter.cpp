// LoRA adapter loading and queries, and control vectors.
#include "tarn-adapter.h"

#include "nabf.h"
#include "nabla-alloc.h"
#include "nabla-backend-reg.h"
#include "nabla-cpu.h"
#include "tarn-arch.h"
#include "base/tarn-impl.h"
#include "tarn-mmap.h"
#include "tarn-model.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// ---- control vectors ----

struct nabla_tensor * tarn_adapter_cvec::tensor_for(int il) const {
    // The range includes both ends. After an apply without data il_end is -1, so the third test
    // turns away every layer. The size test covers a range reaching past the layers that have
    // tensors, because apply stores the caller's range unchecked.
    if (il < 0 || il < il_start || il > il_end || (size_t) il >= layer_tensors.size()) {
        return nullptr;
    }
    // Slot 0 holds null, so a range starting at 0 still gives no vector for layer 0.
    return layer_tensors[il];
}

// The sum is a new graph node, so the caller must go on with the returned tensor. For a layer
// without an active vector that is cur itself, and the graph does not grow.
struct nabla_tensor * tarn_adapter_cvec::add_to_layer_output(struct nabla_context * ctx, struct nabla_tensor * cur,
                                                             int il) const {
    struct nabla_tensor * layer_dir = tensor_for(il);
    if (layer_dir != nullptr) {
        cur = nabla_add(ctx, cur, layer_dir);
    }
    return cur;
}

// Makes one vector of n_embd floats for each layer from 1 to n_layer - 1, with one context per
// buffer type, then one buffer per context. It runs from the first apply that brings data and
// needs all three lists empty.
bool tarn_adapter_cvec::init(const struct tarn_model & model) {
    const char * tag = "init";
    const tarn_hparams & hp = model.hparams;
    NABLA_ASSERT(layer_tensors.empty() && "tensors.empty()");
    NABLA_ASSERT(contexts.empty() && "ctxs.empty()");
    NABLA_ASSERT(buffers.empty() && "bufs.empty()");

    // Whatever was made before a failure goes again, so a later apply allocates afresh instead
    // of writing into tensors without a buffer.
    auto fail = [this]() {
        // The pointers go first because they refer to tensors that live in the contexts released
        // below.
        layer_tensors.clear();
        buffers.clear();
        contexts.clear();
        return false;
    };

    std::map<nabla_backend_buffer_type_t, struct nabla_context *> ctx_map;
    const uint32_t n_layer = hp.n_layer();
    // A null for layer 0 keeps the index equal to the layer number, so tensor_for needs no offset.
    layer_tensors.push_back(nullptr);
    for (uint32_t il = 1; il < n_layer; il++) {
        nabla_backend_buffer_type_t buft = nullptr;
        // An exception must not leave layer_tensors partly filled: apply takes a non-empty list as
        // a finished init and would skip the allocation.
        try {
            buft = model.select_buft(il);
        } catch (...) {
            fail();
            throw;
        }
        struct nabla_context * ctx = nullptr;
        auto it = ctx_map.find(buft);
        if (it == ctx_map.end()) {
            // The context has room for n_layer tensor headers, enough even when all n_layer - 1
            // vectors share one buffer type. Their data gets its memory from the buffers allocated
            // below.
            ctx = nabla_init({(size_t) n_layer * nabla_tensor_overhead(), nullptr, true});
            if (ctx == nullptr) {
                TARN_LOG_ERROR("%s: failed to allocate context for control vector\n", tag);
                return fail();
            }
            ctx_map[buft] = ctx;
            // The adapter's list owns the context; the map keeps a plain pointer that is used
            // until init returns.
            contexts.emplace_back(ctx);
        } else {
            ctx = it->second;
        }
        layer_tensors.push_back(nabla_new_tensor_1d(ctx, NABLA_TYPE_F32, hp.n_embd));
    }

    // Buffers come after the loop over the layers, since each one is sized for all tensors its
    // context holds by then.
    for (auto & entry : ctx_map) {
        nabla_backend_buffer_t buf = nabla_backend_alloc_ctx_tensors_from_buft(entry.second, entry.first);
        if (buf == nullptr) {
            TARN_LOG_ERROR("%s: failed to allocate buffer for control vector\n", tag);
            return fail();
        }
        // With zeros, a layer inside the active range that the caller's data does not reach adds
        // nothing to the output.
        nabla_backend_buffer_clear(buf, 0);
        buffers.emplace_back(buf);
    }
    return true;
}

bool tarn_adapter_cvec::apply(const struct tarn_model & model, const float * data, size_t len, int32_t n_embd,
                              int32_t il_start_in, int32_t il_end_in) {
    const char * tag = "apply";
    const tarn_hparams & hp = model.hparams;
    // A range of -1 to -1 switches the vector off while the tensors stay allocated, so a later
    // apply with data skips init.
    if (data == nullptr) {
        il_start = -1;
        il_end = -1;
        return true;
    }
    if (n_embd != (int32_t) hp.n_embd) {
        TARN_LOG_ERROR("%s: control vector n_embd does not match model\n", tag);
        return false;
    }
    // Both failure returns come before the range is stored, so a rejected call leaves the earlier
    // vector active.
    if (layer_tensors.empty() && !init(model)) {
        return false;
    }
    il_start = il_start_in;
    il_end = il_end_in;
    for (size_t il = 1; il < layer_tensors.size(); il++) {
        // The data starts at layer 1. With n_embd 4096 and len 8192, layer 1 reads from 0 and
        // layer 2 from 4096; layer 3 would end at 12288 and is skipped. Skipped layers keep their
        // present values.
        const size_t off = (size_t) n_embd * (il - 1);
        if (off + (size_t) n_embd <= len) {
            nabla_backend_tensor_set(layer_tensors[il], data + off, 0, (size_t) n_embd * sizeof(float));
        }
    }
    return true;
}

// ---- LoRA adapters ----

tarn_adapter_lora_weight * tarn_adapter_lora::weight_for(const struct nabla_tensor * w) {
    // The load keys weights by the base tensor's name, without the .lora_a or .lora_b suffix. The
    // pointer refers to the map's own entry and holds until that entry is erased.
    auto it = weights.find(nabla_get_name(w));
    return it == weights.end() ? nullptr : &it->second;
}

namespace {

// Lets a unique_ptr release the metadata on each of the many throws of the load.
struct nabf_context_deleter {
    void operator()(struct nabf_context * c) const { nabf_free(c); }
};

bool ends_with(const std::string & s, const std::string & suffix) {
    // The size test comes first because the unsigned subtraction would wrap for a string shorter
    // than the suffix.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Removes each match, not just the one at the end, and searches on from the place of the last cut.
std::string remove_all(std::string s, const std::string & what) {
    for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos)) {
        s.erase(pos, what.size());
    }
    return s;
}

// The key's index when present; a value of another type than expected fails the load (the
// reader's typed getters would stop the program).
int64_t find_typed_key(const struct nabf_context * meta, const std::string & key, enum nabf_type type) {
    const int64_t id = nabf_find_key(meta, key.c_str());
    // A missing key is no error here: the negative index goes back to the caller, which picks its
    // own default.
    if (id >= 0 && nabf_get_kv_type(meta, id) != type) {
        throw std::runtime_error("invalid nabf type for " + key);
    }
    return id;
}

// A missing key reads as an empty string, which then fails the comparisons with "adapter" and
// "lora" in the load.
std::string get_str_key(const struct nabf_context * meta, const std::string & key) {
    const int64_t id = find_typed_key(meta, key, NABF_TYPE_STRING);
    return id < 0 ? std::string() : std::string(nabf_get_val_str(meta, id));
}

}   // namespace

// Loads in stages: check the metadata, pair the file's tensors by name, match each pair against
// its base weight, create device tensors, allocate their buffers, then copy the data from the
// file. A throw at any stage may leave the adapter partly filled, so the caller has to discard it.
void tarn_adapter_lora_init_impl(struct tarn_model & model, FILE * file, tarn_adapter_lora & adapter) {
    const char * tag = "tarn_adapter_lora_init_impl";

    struct nabla_context * ctx_init_raw = nullptr;
    // The file's tensors are opened without data. They serve as descriptions of name, type and
    // shape until the last stage reads the bytes.
    std::unique_ptr<struct nabf_context, nabf_context_deleter> meta(
        nabf_init_from_file_impl(file, {/*no_alloc =*/true, &ctx_init_raw}));
    tarn_nabla_context_ptr ctx_init(ctx_init_raw);
    if (!meta) {
        throw std::runtime_error("failed to load lora adapter from file");
    }
    tarn_file lora_file(file);

    TARN_LOG_INFO("%s: Dumping metadata keys/values.\n", tag);
    const int64_t n_kv = nabf_get_n_kv(meta.get());
    for (int64_t i = 0; i < n_kv; i++) {
        const char * name = nabf_get_key(meta.get(), i);
        const enum nabf_type type = nabf_get_kv_type(meta.get(), i);
        const std::string type_name =
            type == NABF_TYPE_ARRAY
                ? tarn_format("%s[%s,%zu]", nabf_type_name(type), nabf_type_name(nabf_get_arr_type(meta.get(), i)),
                              nabf_get_arr_n(meta.get(), i))
                : std::string(nabf_type_name(type));
        std::string value = tarn_metadata_value_str(meta.get(), i, 40);
        // Arrays are logged but not stored, so tarn_adapter_meta_val_str reports them as missing.
        if (type != NABF_TYPE_ARRAY) {
            adapter.metadata[name] = value;
        }
        // Shortens the logged copy to 37 characters plus three dots, 40 in all; the stored value
        // was taken before this cut.
        if (value.size() > 40) {
            value = value.substr(0, 37) + "...";
        }
        std::string shown;
        for (char c : value) {
            // Escaping line breaks keeps each key on one log line.
            if (c == '\n') {
                shown += "\\n";
            } else {
                shown += c;
            }
        }
        TARN_LOG_INFO("%s: - kv %3d: %42s %-16s = %s\n", tag, (int) i, name, type_name.c_str(), shown.c_str());
    }

    {
        const llm_kv kv(LLM_ARCH_UNKNOWN);
        const std::string general_type = get_str_key(meta.get(), kv(LLM_KV_GENERAL_TYPE));
        if (general_type != "adapter") {
            throw std::runtime_error("expect general.type to be 'adapter', but got: " + general_type);
        }
        const std::string arch_name = get_str_key(meta.get(), kv(LLM_KV_GENERAL_ARCHITECTURE));
        if (tarn_arch_from_string(arch_name) != model.arch) {
            throw std::runtime_error("model arch and LoRA arch mismatch");
        }
        const std::string adapter_type = get_str_key(meta.get(), kv(LLM_KV_ADAPTER_TYPE));
        if (adapter_type != "lora") {
            throw std::runtime_error("expect adapter.type to be 'lora', but got: " + adapter_type);
        }
        const int64_t alpha_id = find_typed_key(meta.get(), kv(LLM_KV_ADAPTER_LORA_ALPHA), NABF_TYPE_FLOAT32);
        // Zero stands for a missing alpha, and get_scale then uses the user scale alone. With
        // alpha 32, rank 16 and user scale 1 the factor is 2.
        adapter.alpha = alpha_id < 0 ? 0.0f : nabf_get_val_f32(meta.get(), alpha_id);

        const std::string tokens_key = kv(LLM_KV_ADAPTER_ALORA_INVOCATION_TOKENS);
        const int64_t tokens_id = nabf_find_key(meta.get(), tokens_key.c_str());
        if (tokens_id >= 0) {
            // Both the array type and the element type must be checked before the raw data is read
            // as uint32_t below.
            if (nabf_get_kv_type(meta.get(), tokens_id) != NABF_TYPE_ARRAY) {
                throw std::runtime_error("invalid nabf type for " + tokens_key);
            }
            if (nabf_get_arr_type(meta.get(), tokens_id) != NABF_TYPE_UINT32) {
                throw std::runtime_error("invalid nabf element type for " + tokens_key);
            }
            const size_t n = nabf_get_arr_n(meta.get(), tokens_id);
            const uint32_t * data = (const uint32_t *) nabf_get_arr_data(meta.get(), tokens_id);
            adapter.invocation_tokens.assign(data, data + n);
        }
    }

    // pairing
    std::map<std::string, tarn_adapter_lora_weight> pairs;
    for (struct nabla_tensor * cur = nabla_get_first_tensor(ctx_init.get()); cur != nullptr;
         cur = nabla_get_next_tensor(ctx_init.get(), cur)) {
        const std::string name = cur->name;
        // The two halves may come in any order: each fills its side of the entry under the shared
        // base name. A half that never turns up stays null and is caught in the pair loop.
        if (ends_with(name, ".lora_a")) {
            pairs[remove_all(name, ".lora_a")].a = cur;
        } else if (ends_with(name, ".lora_b")) {
            pairs[remove_all(name, ".lora_b")].b = cur;
        } else if (ends_with(name, "_norm.weight")) {
            // Norm weights are passed over without an error, so they have no effect on the
            // adapter.
            continue;
        } else {
            throw std::runtime_error("LoRA tensor '" + name + "' has unexpected suffix");
        }
    }

    // buffer types that re-lay weights for the CPU cannot hold adapter tensors
    nabla_backend_dev_t cpu_dev = nabla_backend_dev_by_type(NABLA_BACKEND_DEVICE_TYPE_CPU);
    if (cpu_dev == nullptr) {
        throw std::runtime_error(tarn_format("%s: no CPU backend found", tag));
    }
    std::vector<nabla_backend_buffer_type_t> extra_bufts;
    {
        nabla_backend_reg_t reg = nabla_backend_dev_backend_reg(cpu_dev);
        auto get_extra = reg != nullptr ? (nabla_backend_dev_get_extra_bufts_t) nabla_backend_reg_get_proc_address(
                                              reg, "nabla_backend_dev_get_extra_bufts")
                                        : nullptr;
        if (get_extra != nullptr) {
            // The list of extra buffer types ends with a null entry, and the getter itself is
            // optional.
            for (nabla_backend_buffer_type_t * p = get_extra(cpu_dev); p != nullptr && *p != nullptr; p++) {
                extra_bufts.push_back(*p);
            }
        }
    }

    std::map<nabla_backend_buffer_type_t, struct nabla_context *> ctx_map;
    const int64_t n_file_tensors = nabf_get_n_tensors(meta.get());
    for (auto & entry : pairs) {
        const std::string & key = entry.first;
        tarn_adapter_lora_weight & w = entry.second;
        if (w.a == nullptr || w.b == nullptr) {
            throw std::runtime_error("LoRA tensor pair for '" + key + "' is missing one component");
        }
        struct nabla_tensor * base = tarn_model_get_tensor(&model, key.c_str());
        if (base == nullptr) {
            throw std::runtime_error("LoRA tensor '" + key +
                                     "' does not exist in base model (hint: maybe wrong base model?)");
        }
        if (model.hadamard.inverse_weights.count(key) != 0) {
            throw std::runtime_error("LoRA tensor '" + key +
                                     "' targets a quartz.hadamard latent lookup table, which is not supported");
        }

        // Each pair is placed in the buffer type of the weight it modifies; a base tensor without
        // a buffer gets the CPU's default type.
        nabla_backend_buffer_type_t buft = base->buffer != nullptr ? nabla_backend_buffer_get_type(base->buffer)
                                                                   : nabla_backend_dev_buffer_type(cpu_dev);
        for (nabla_backend_buffer_type_t extra : extra_bufts) {
            if (extra == buft) {
                TARN_LOG_WARN("%s: lora for '%s' cannot use buft '%s', fallback to CPU\n", tag, base->name,
                              nabla_backend_buft_name(buft));
                buft = nabla_backend_dev_buffer_type(cpu_dev);
                break;
            }
        }
        TARN_LOG_DEBUG("%s: lora for '%s' -> '%s'\n", tag, base->name, nabla_backend_buft_name(buft));

        struct nabla_context * dev_ctx = nullptr;
        auto it = ctx_map.find(buft);
        if (it == ctx_map.end()) {
            // Sized for all tensors of the file, so one context is enough even if each pair lands
            // in the same buffer type.
            dev_ctx = nabla_init({(size_t) n_file_tensors * nabla_tensor_overhead(), nullptr, true});
            if (dev_ctx == nullptr) {
                throw std::runtime_error("failed to create the LoRA tensor context");
            }
            ctx_map[buft] = dev_ctx;
            adapter.contexts.emplace_back(dev_ctx);
        } else {
            dev_ctx = it->second;
        }

        const std::string bad_shape = "tensor '" + key + "' has incorrect shape (hint: maybe wrong base model?)";
        // The embedding table is read by row, so its pair is laid out differently. For a base of
        // 4096 x 32000 and rank 16, a is 16 x 32000 and b is 16 x 4096.
        if (ends_with(key, "token_embd.weight")) {
            // the ranks of the table and of its projection must agree too, or the graph fails later
            if (w.b->ne[1] != base->ne[0] || w.a->ne[1] != base->ne[1] || w.a->ne[0] != w.b->ne[0]) {
                throw std::runtime_error(bad_shape);
            }
        } else {
            // For a product weight of 4096 x 1024 and rank 16, a is 4096 x 16 and b is 16 x 1024:
            // the outer sizes match the base and the inner ones meet at the rank.
            if (w.a->ne[0] != base->ne[0] || w.b->ne[1] != base->ne[1]) {
                throw std::runtime_error(bad_shape);
            }
            if (w.a->ne[1] != w.b->ne[0]) {
                throw std::runtime_error(
                    "lora_a tensor is not transposed (hint: adapter from \"finetune\" example is no longer supported)");
            }
        }

        // The copies take type and shape from the file's tensors but live in the adapter's
        // context, so they outlast ctx_init.
        struct nabla_tensor * a = nabla_dup_tensor(dev_ctx, w.a);
        struct nabla_tensor * b = nabla_dup_tensor(dev_ctx, w.b);
        nabla_set_name(a, w.a->name);
        nabla_set_name(b, w.b->name);
        adapter.weights[key] = {a, b};
    }

    // Runs after all pairs are placed, because the allocation covers the tensors present in the
    // context at that moment.
    for (auto & entry : ctx_map) {
        nabla_backend_buffer_t buf = nabla_backend_alloc_ctx_tensors_from_buft(entry.second, entry.first);
        if (buf == nullptr) {
            throw std::runtime_error("failed to allocate buffer for lora adapter\n");
        }
        TARN_LOG_INFO("%s: %10s LoRA buffer size = %8.2f MiB\n", tag, nabla_backend_buffer_name(buf),
                      nabla_backend_buffer_get_size(buf) / 1024.0 / 1024.0);
        adapter.buffers.emplace_back(buf);
    }

    // data
    {
        std::vector<uint8_t> read_buf;
        const size_t file_size = lora_file.size();
        // Copies one tensor through a host buffer that is reused between calls. orig supplies name
        // and size, dev receives the bytes, and the source position is the start of the data
        // section plus the tensor's own offset.
        auto set_tensor = [&](struct nabla_tensor * orig, struct nabla_tensor * dev) {
            const int64_t tid = nabf_find_tensor(meta.get(), orig->name);
            const size_t offs = nabf_get_data_offset(meta.get()) + nabf_get_tensor_offset(meta.get(), tid);
            const size_t size = nabla_nbytes(orig);
            // The first test catches a sum that wrapped around, which would otherwise pass the
            // comparison with the file size.
            if (offs + size < offs || offs + size > file_size) {
                throw std::runtime_error(
                    tarn_format("LoRA tensor '%s' data is not within the file bounds, file is corrupted or incomplete",
                                orig->name));
            }
            read_buf.resize(size);
            lora_file.seek(offs, SEEK_SET);
            lora_file.read_raw(read_buf.data(), size);
            nabla_backend_tensor_set(dev, read_buf.data(), 0, size);
        };
        // The map has no fixed order, so each read seeks to its own offset. Every key here came
        // from pairs, so the lookup with at finds its entry.
        for (auto & entry : adapter.weights) {
            const tarn_adapter_lora_weight & orig = pairs.at(entry.first);
            set_tensor(orig.a, entry.second.a);
            set_tensor(orig.b, entry.second.b);
        }
    }

    // The model keeps the adapter's address, so the object must stay where it is until
    // tarn_adapter_lora_free takes it out.
    model.loras.insert(&adapter);
    TARN_LOG_INFO("%s: loaded %zu tensors from lora file\n", tag, adapter.weights.size() * 2);
}

// ---- public entry points ----

struct tarn_adapter_lora * tarn_adapter_lora_init_from_file_ptr(struct tarn_model * model, FILE * file) {
    const char * tag = "tarn_adapter_lora_init_from_file_ptr";
    if (file == nullptr) {
        TARN_LOG_ERROR("%s: file is NULL\n", tag);
        return nullptr;
    }
    // The unique_ptr destroys a partly loaded adapter, with its contexts and buffers, on the
    // failure path; success hands ownership to the caller through release.
    std::unique_ptr<tarn_adapter_lora> adapter(new tarn_adapter_lora(model));
    try {
        tarn_adapter_lora_init_impl(*model, file, *adapter);
    } catch (const std::exception & err) {
        TARN_LOG_ERROR("%s: failed to apply lora adapter: %s\n", tag, err.what());
        // the registration is the load's last step, so a failed load never reached it
        adapter->model = nullptr;
        return nullptr;
    }
    return adapter.release();
}

struct tarn_adapter_lora * tarn_adapter_lora_init(struct tarn_model * model, const char * path_lora) {
    const char * tag = "tarn_adapter_lora_init";
    TARN_LOG_INFO("%s: loading lora adapter from '%s' ...\n", tag, path_lora);
    FILE * file = nabla_fopen(path_lora, "rb");
    if (file == nullptr) {
        TARN_LOG_ERROR("%s: failed to open '%s': %s\n", tag, path_lora, strerror(errno));
        return nullptr;
    }
    struct tarn_adapter_lora * adapter = tarn_adapter_lora_init_from_file_ptr(model, file);
    // All tensor data has been copied by now, so the adapter does not need the file any longer. It
    // is closed after success and failure alike.
    fclose(file);
    return adapter;
}

void tarn_adapter_lora_free(struct tarn_adapter_lora * adapter) {
    if (adapter == nullptr) {
        return;
    }
    // The adapter leaves the model's set before it is deleted, so the set does not keep a dangling
    // pointer. Without a model there is nothing to leave.
    if (adapter->model != nullptr) {
        adapter->model->loras.erase(adapter);
        adapter->model = nullptr;
    }
    delete adapter;
}

int32_t tarn_adapter_meta_val_str(const struct tarn_adapter_lora * adapter, const char * key, char * buf,
                                  size_t buf_size) {
    const auto it = adapter->metadata.find(key);
    if (it == adapter->metadata.end()) {
        // With a size of 0 there is no room even for the terminator, so buf is not touched.
        if (buf_size > 0) {
            buf[0] = '\0';
        }
        return -1;
    }
    // Returns the full length of the value, even when it was cut. A value of 10 characters with
    // buf_size 8 writes 7 and a terminator and returns 10, so a result of buf_size or more means
    // truncation.
    return snprintf(buf, buf_size, "%s", it->second.c_str());
}

uint64_t tarn_adapter_get_alora_n_invocation_tokens(const struct tarn_adapter_lora * adapter) {
    return adapter == nullptr ? 0 : (uint64_t) adapter->invocation_tokens.size();
}

// The pointer refers to the adapter's own vector and ends with the adapter. Take the length from
// tarn_adapter_get_alora_n_invocation_tokens; unlike that function, this one does not accept null.
const tarn_token * tarn_adapter_get_alora_invocation_tokens(const struct tarn_adapter_lora * adapter) {
    NABLA_ASSERT(adapter);
    return adapter->invocation_tokens.data();
}
