// Generator text models from the tensors of a projector file: a metadata set of a standard
// architecture, the group's tensor descriptions under their names without the prefix, and a data
// callback that reads their bytes from the file.
#include "mtmd-gen-lm.h"

#include "base/mtmd-log.h"
#include "unicode-utf8.h"

#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

// Throws the one exception type that mtmd_gen_lm_set_tensor_data catches, which is how a reason
// raised in fill reaches src.error.
[[noreturn]] void refuse(const std::string & message) { throw std::runtime_error(message); }

bool ends_with(const std::string & s, const char * suffix) {
    const size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool starts_with(const char * s, const std::string & prefix) {
    return std::strncmp(s, prefix.c_str(), prefix.size()) == 0;
}

// The contents of a tensor the group does not hold, or false when it may not be made up.
bool synthesise(const nabla_tensor * t, std::vector<uint8_t> & buf) {
    const std::string name = t->name;
    // The suffix has no leading dot, so a name like "blk.0.attn_scale" matches while
    // "blk.0.attn_scale.weight" does not.
    const bool ones = ends_with(name, "scale") || name == "rope_freqs.weight";
    const bool identity = name == "dense_2.weight";
    const bool zeros = ends_with(name, ".bias") || name == "cls.output.weight" || name == "token_embd.weight" ||
                       name == "output.weight";
    // Anything else, such as "blk.0.attn_q.weight", is a real weight, and making it up would give
    // a model that loads but computes nonsense.
    if (t->type != NABLA_TYPE_F32 || (!ones && !identity && !zeros)) {
        return false;
    }
    if (ones || identity) {
        std::vector<float> v(buf.size() / sizeof(float), ones ? 1.0f : 0.0f);
        if (identity) {
            NABLA_ASSERT(t->ne[0] == t->ne[1]);
            for (int64_t i = 0; i < t->ne[0]; ++i) {
                // Diagonal of a flat square matrix: for a side of 3 this sets elements 0, 4 and 8.
                v[(size_t) (i * t->ne[0] + i)] = 1.0f;
            }
        }
        std::memcpy(buf.data(), v.data(), v.size() * sizeof(float));
    }
    // The zeros case writes nothing, because it relies on fill handing over a buffer that is
    // already zeroed.
    return true;
}

// Gives one model tensor its bytes, from the file if the group holds its name and from synthesise
// otherwise. The buffer is sized by the model's tensor, not by the file's, and refuses on any
// failure before the tensor is written.
void fill(nabla_tensor * t, mtmd_gen_lm_source & src) {
    std::vector<uint8_t> buf(nabla_nbytes(t), 0);
    const auto it = src.index.find(t->name);
    if (it != src.index.end()) {
        // The two byte counts differ when the hyperparameters in the metadata imply another shape
        // or type than the file holds. Reading anyway would leave part of the buffer zero or cut
        // the tensor short.
        if (it->second.second != buf.size()) {
            refuse(mtmd_string_format("unexpected size of %s", t->name));
        }
        // The bound is tested before the cast, since off_t is signed. The seek is absolute, so the
        // loader may ask for tensors in any order.
        if (it->second.first > (size_t) INT64_MAX || fseeko(src.file, (off_t) it->second.first, SEEK_SET) != 0 ||
            (!buf.empty() && std::fread(buf.data(), 1, buf.size(), src.file) != buf.size())) {
            refuse(mtmd_string_format("failed to read %s", t->name));
        }
    } else if (!synthesise(t, buf)) {
        refuse(mtmd_string_format("tensor %s is missing from the mmproj", t->name));
    }
    nabla_backend_tensor_set(t, buf.data(), 0, buf.size());
}

// A path the UTF-16 conversion of the file-open would reject: a malformed sequence or a value
// beyond the Unicode range or among the surrogates.
bool is_utf8(const std::string & s) {
    for (size_t pos = 0; pos < s.size();) {
        const utf8_decode_result r = utf8_decode_at(s, pos);
        if (r.status != utf8_decode_status::ok || r.codepoint > 0x10FFFF ||
            (r.codepoint >= 0xD800 && r.codepoint <= 0xDFFF)) {
            return false;
        }
        pos += r.length;
    }
    return true;
}

// Frees both contexts on every way out of a loader, including a throw from refuse. The tensor
// context is a separate allocation, and either pointer can still be null if the file could not be
// read.
struct nabf_holder {
    nabf_context * ctx = nullptr;
    nabla_context * tensors = nullptr;
    ~nabf_holder() {
        if (tensors != nullptr) {
            nabla_free(tensors);
        }
        if (ctx != nullptr) {
            nabf_free(ctx);
        }
    }
};

// Starts a metadata set that describes a model without a tokenizer. The caller must build its
// other keys from the same arch string, as they are stored under that name.
std::unique_ptr<nabf_context, mtmd_nabf_context_deleter> new_metadata(const char * arch) {
    std::unique_ptr<nabf_context, mtmd_nabf_context_deleter> m(nabf_init_empty());
    nabf_set_val_str(m.get(), "general.architecture", arch);
    nabf_set_val_str(m.get(), "tokenizer.nabla.model", "none");
    return m;
}

// Joins, for example, "qwen3" and "block_count" to "qwen3.block_count". Callers take c_str() of
// the temporary inside the call expression, which keeps it alive until the call returns.
std::string key(const char * arch, const char * name) { return std::string(arch) + "." + name; }

// Clamps at 0, because a plain cast would turn -1 into 4294967295.
uint32_t positive(int32_t v) { return v > 0 ? (uint32_t) v : 0; }

}   // namespace

// Runs once per tensor the loader asks for, with user_data pointing at the mtmd_gen_lm_source of
// the running mtmd_gen_lm_load_group call. The reason is stored before the rethrow so that it is
// still there when the loader only reports a null model.
void mtmd_gen_lm_set_tensor_data(nabla_tensor * tensor, void * user_data) {
    mtmd_gen_lm_source & src = *(mtmd_gen_lm_source *) user_data;
    try {
        fill(tensor, src);
    } catch (const std::runtime_error & e) {
        // Keeps the first reason, since later failures may only follow from it.
        if (src.error.empty()) {
            src.error = e.what();
        }
        throw;
    }
}

// Never returns null: it throws for an empty, malformed or unopenable path. The caller owns the
// handle and must close it.
std::FILE * mtmd_open_binary_utf8(const std::string & path) {
    if (path.empty() || !is_utf8(path)) {
        refuse("failed to convert filename to UTF-16: " + path);
    }
    std::FILE * f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        refuse(mtmd_string_format("failed to open %s", path.c_str()));
    }
    return f;
}

// Builds a model from the tensors under prefix. The metadata must already hold the architecture
// and its hyperparameters; the tensor descriptions are added to it here. n_taken receives the
// number of tensors found, and a null expected skips the check of that number.
mtmd_gen_lm_ptr mtmd_gen_lm_load_group(const std::string & path, nabla_backend_dev_t device, nabf_context * metadata,
                                       const std::string & prefix, size_t & n_taken,
                                       const mtmd_gen_lm_count * expected) {
    nabf_holder file;
    nabf_init_params ip = {true, &file.tensors};
    file.ctx = nabf_init_from_file(path.c_str(), ip);
    if (file.ctx == nullptr || file.tensors == nullptr) {
        refuse(mtmd_string_format("failed to read %s", path.c_str()));
    }
    mtmd_gen_lm_source src;
    const size_t data_offset = nabf_get_data_offset(file.ctx);
    // Only these two families are taken. Other tensors under the prefix are left out, so if the
    // model wants one of them, synthesise has to supply it or the load fails.
    const std::string blk = prefix + "blk.";
    const std::string out_norm = prefix + "output_norm.";
    for (int64_t i = 0; i < nabf_get_n_tensors(file.ctx); ++i) {
        const char * name = nabf_get_tensor_name(file.ctx, i);
        if (!starts_with(name, blk) && !starts_with(name, out_norm)) {
            continue;
        }
        const nabla_tensor * t = nabla_get_tensor(file.tensors, name);
        if (t == nullptr) {
            refuse(mtmd_string_format("failed to read %s", path.c_str()));
        }
        // Works on a copy, because renaming the original would break the lookups by full name in
        // file.tensors. With the prefix "a.gen.res.", "a.gen.res.blk.0.attn_q.weight" becomes
        // "blk.0.attn_q.weight", the name the loader and src.index use.
        nabla_tensor copy = *t;
        nabla_set_name(&copy, name + prefix.size());
        copy.data = nullptr;
        nabf_add_tensor(metadata, &copy);
        // Tensor offsets count from the start of the data section, while fill seeks from the start
        // of the file: a section at 4096 and an offset of 512 give 4608.
        src.index[copy.name] = {data_offset + nabf_get_tensor_offset(file.ctx, i), nabla_nbytes(t)};
    }
    n_taken = src.index.size();
    // Checked before loading, because synthesise would otherwise fill in a missing bias or scale
    // without any error.
    if (expected != nullptr && n_taken != expected->n) {
        refuse(expected->mismatch);
    }

    // Opened only after the checks above, so a refusal there leaves no open handle behind.
    src.file = mtmd_open_binary_utf8(path);
    tarn_model_params p = tarn_model_default_params();
    // The list ends with a null entry, and p.devices points into this local array, so it must stay
    // in scope until the model is built. A null or CPU device keeps the layers off the GPU.
    nabla_backend_dev_t devices[2] = {device, nullptr};
    if (device != nullptr && nabla_backend_dev_type(device) != NABLA_BACKEND_DEVICE_TYPE_CPU) {
        p.devices = devices;
        p.n_gpu_layers = -1;
    } else {
        p.n_gpu_layers = 0;
    }
    tarn_model * model = tarn_model_init_from_metadata(metadata, mtmd_gen_lm_set_tensor_data, &src, &p);
    // The callback needs the file only while the model is being built; src itself ends with this
    // function.
    std::fclose(src.file);
    src.file = nullptr;
    if (model == nullptr) {
        // the callback's own reason says more than the loader's
        refuse(src.error.empty() ? mtmd_string_format("failed to load the layers under %s", prefix.c_str())
                                 : src.error);
    }
    return mtmd_gen_lm_ptr(model);
}

mtmd_gen_lm_ptr mtmd_gen_lm_load_nar(const std::string & path, nabla_backend_dev_t device, const mtmd_hparams & hp) {
    const char * a = "qwen3";
    auto meta = new_metadata(a);
    nabf_context * m = meta.get();
    // The group brings no token embedding, so a vocabulary of 1 keeps the zero table from
    // synthesise to a single row.
    nabf_set_val_u32(m, key(a, "vocab_size").c_str(), 1);
    nabf_set_val_u32(m, key(a, "context_length").c_str(), 24576);
    nabf_set_val_u32(m, key(a, "embedding_length").c_str(), positive(hp.n_embd));
    nabf_set_val_u32(m, key(a, "feed_forward_length").c_str(), positive(hp.n_ff));
    nabf_set_val_u32(m, key(a, "block_count").c_str(), positive(hp.n_layer));
    nabf_set_val_u32(m, key(a, "attention.head_count").c_str(), positive(hp.n_head));
    nabf_set_val_u32(m, key(a, "attention.head_count_kv").c_str(), positive(hp.n_head_kv));
    nabf_set_val_f32(m, key(a, "attention.layer_norm_rms_epsilon").c_str(), hp.eps);
    nabf_set_val_f32(m, key(a, "rope.freq_base").c_str(), 1000000.0f);
    size_t taken = 0;
    // The count scales with the layers: 2 layers must give exactly 23 tensors.
    const mtmd_gen_lm_count count = {11 * (size_t) positive(hp.n_layer) + 1,
                                     "yue2: unexpected NAR tensors in the mmproj"};
    return mtmd_gen_lm_load_group(path, device, m, "a.gen.nar.", taken, &count);
}

// Takes the layer count and widths from the tensors themselves; of hp it uses only eps.
mtmd_gen_lm_ptr mtmd_gen_lm_load_res(const std::string & path, nabla_backend_dev_t device, const mtmd_hparams & hp) {
    nabf_holder file;
    nabf_init_params ip = {true, &file.tensors};
    file.ctx = nabf_init_from_file(path.c_str(), ip);
    if (file.ctx == nullptr || file.tensors == nullptr) {
        refuse(mtmd_string_format("failed to read %s", path.c_str()));
    }
    uint32_t n_block = 0;
    // Stops at the first gap. With blocks 0, 1 and 3 it counts 2, but mtmd_gen_lm_load_group still
    // takes the tensors of block 3, so the expected count no longer matches and the load is
    // refused.
    while (nabla_get_tensor(file.tensors, mtmd_string_format("a.gen.res.blk.%u.attn_norm.weight", n_block).c_str())) {
        ++n_block;
    }
    // Throws instead of returning null, so the shapes below can be read without further checks.
    const auto base = [&](const char * name) {
        const nabla_tensor * t = nabla_get_tensor(file.tensors, name);
        if (t == nullptr) {
            refuse(mtmd_string_format("voxcpm2: missing tensor %s", name));
        }
        return t;
    };
    const nabla_tensor * q = base("a.gen.res.blk.0.attn_q.weight");
    const nabla_tensor * k = base("a.gen.res.blk.0.attn_k.weight");
    const nabla_tensor * gate = base("a.gen.res.blk.0.ffn_gate.weight");
    const int64_t head = 128;
    // The head counts below are integer divisions: 2048 gives 16 heads, while 2000 would be
    // silently cut to 15.
    if (q->ne[1] % head != 0 || k->ne[1] % head != 0) {
        refuse(mtmd_string_format("voxcpm2: the residual LM heads are not of size %d", (int) head));
    }
    const char * a = "granite";
    auto meta = new_metadata(a);
    nabf_context * m = meta.get();
    nabf_set_val_u32(m, key(a, "vocab_size").c_str(), 1);
    nabf_set_val_u32(m, key(a, "context_length").c_str(), 8192);
    // In a weight ne[0] is the input width and ne[1] the output width, so the query gives the
    // embedding size and the gate the feed-forward size.
    nabf_set_val_u32(m, key(a, "embedding_length").c_str(), (uint32_t) q->ne[0]);
    nabf_set_val_u32(m, key(a, "feed_forward_length").c_str(), (uint32_t) gate->ne[1]);
    nabf_set_val_u32(m, key(a, "block_count").c_str(), n_block);
    nabf_set_val_u32(m, key(a, "attention.head_count").c_str(), (uint32_t) (q->ne[1] / head));
    nabf_set_val_u32(m, key(a, "attention.head_count_kv").c_str(), (uint32_t) (k->ne[1] / head));
    // Written out because the embedding width divided by the head count need not equal head.
    nabf_set_val_u32(m, key(a, "attention.key_length").c_str(), (uint32_t) head);
    nabf_set_val_u32(m, key(a, "attention.value_length").c_str(), (uint32_t) head);
    nabf_set_val_f32(m, key(a, "attention.layer_norm_rms_epsilon").c_str(), hp.eps);
    nabf_set_val_f32(m, key(a, "logit_scale").c_str(), 1.0f);
    nabf_set_val_bool(m, key(a, "rope.scaling.finetuned").c_str(), false);
    size_t taken = 0;
    const mtmd_gen_lm_count count = {9 * (size_t) n_block + 1, "voxcpm2: unexpected residual LM tensors in the mmproj"};
    return mtmd_gen_lm_load_group(path, device, m, "a.gen.res.", taken, &count);
}

// The caller chooses prefix and n_layer, so the same code can load different groups of one file,
// while the widths, head count and eps come from hp.
mtmd_gen_lm_ptr mtmd_gen_lm_load_tiny_voca(const std::string & path, nabla_backend_dev_t device,
                                           const mtmd_hparams & hp, const std::string & prefix, uint32_t n_layer) {
    const char * a = "tiny-voca";
    auto meta = new_metadata(a);
    nabf_context * m = meta.get();
    nabf_set_val_u32(m, key(a, "vocab_size").c_str(), 1);
    nabf_set_val_u32(m, key(a, "context_length").c_str(), 3000);
    nabf_set_val_u32(m, key(a, "embedding_length").c_str(), positive(hp.n_embd));
    nabf_set_val_u32(m, key(a, "feed_forward_length").c_str(), positive(hp.n_ff));
    nabf_set_val_u32(m, key(a, "block_count").c_str(), n_layer);
    nabf_set_val_u32(m, key(a, "attention.head_count").c_str(), positive(hp.n_head));
    // Same value as head_count, so each query head has its own key and value head.
    nabf_set_val_u32(m, key(a, "attention.head_count_kv").c_str(), positive(hp.n_head));
    nabf_set_val_f32(m, key(a, "attention.layer_norm_epsilon").c_str(), hp.eps);
    nabf_set_val_f32(m, key(a, "rope.freq_base").c_str(), 10000.0f);
    // Lets every position attend to later ones as well as earlier ones.
    nabf_set_val_bool(m, key(a, "attention.causal").c_str(), false);
    size_t taken = 0;
    // With 12 layers exactly 218 tensors must be found. The message names the prefix, as it is the
    // caller's choice here.
    const mtmd_gen_lm_count count = {
        18 * (size_t) n_layer + 2,
        mtmd_string_format("tiny_voca: unexpected tensors under %s in the mmproj", prefix.c_str())};
    return mtmd_gen_lm_load_group(path, device, m, prefix, taken, &count);
}
