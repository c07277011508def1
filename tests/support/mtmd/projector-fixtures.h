#pragma once
// Projector files for the multimodal tests, written with the NABF writer. Each projector type the
// tests use has one description: the keys of its modality and the tensors a file of that type holds,
// shaped from a few sizes. A file collects its keys and tensors in order; a test may change, drop or
// add any of them before writing, and the bytes written for every tensor are kept for comparison.
//
//   tarn_test::projector_file f;
//   f.add_model(tarn_test::projector_fixture_type("gemma3"), {});
//   f.set_u32("clip.vision.image_size", 8193);
//   std::string path = f.write_temp("gemma3");

#include "nabf-writer.h"
#include "test-support.h"

#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tarn_test {

// The sizes of one model; tensors are shaped from them.
struct projector_dims {
    uint32_t n_embd = 32;
    uint32_t n_ff = 64;
    uint32_t n_head = 4;
    uint32_t n_layer = 2;
    uint32_t projection_dim = 48;
    float eps = 1e-5f;
    uint32_t image_size = 32;   // vision
    uint32_t patch_size = 8;
    uint32_t n_mel_bins = 16;            // audio
    nabla_type wtype = NABLA_TYPE_F16;   // type of the matrices; norms and biases are f32
    bool swap_up_down = false;           // store every layer's ffn_up and ffn_down under each other's names
};

struct projector_tensor_desc {
    std::string name;
    nabla_type type;
    std::vector<int64_t> ne;
    bool required = true;   // the loader refuses a file without it
    // The model slot it lands in: a member's name ("mm_1_w"), an element ("conv1d_w.3"), a path
    // through a sequence ("layer.1.o_w", "cnx.0.layer.1.dw_w", "proj_block.0.layer.1.q_w"), "named"
    // for a slot kept under the tensor's own name, "host" for a table read into host memory with no
    // model tensor, or empty when it lands inside a sub-record or the description leaves it open.
    std::string slot = "";
    // The error a file without it fails with, when not "unable to find tensor <name>".
    std::string absent_error = "";
};

struct projector_type_desc {
    std::string type_name;                                                      // as files spell it
    std::string modality;                                                       // "vision", "audio" or "gen.audio"
    std::function<void(class projector_file &, const projector_dims &)> keys;   // the type's own keys
    std::function<std::vector<projector_tensor_desc>(const projector_dims &)> tensors;
};

// The encoder layers every type of the common layer loop has: attention, norms, dense feed-forward.
inline void projector_layer_tensors(std::vector<projector_tensor_desc> & out, const char * prefix,
                                    const projector_dims & d) {
    const int64_t E = d.n_embd;
    const int64_t F = d.n_ff;
    for (uint32_t il = 0; il < d.n_layer; ++il) {
        const std::string p = std::string(prefix) + ".blk." + std::to_string(il) + ".";
        for (const char * n : {"attn_q", "attn_k", "attn_v", "attn_out"}) {
            const bool out_w = std::string(n) == "attn_out";
            out.push_back({p + n + ".weight", d.wtype, {E, E}, out_w, ""});
            out.push_back({p + n + ".bias", NABLA_TYPE_F32, {E}, false, ""});
        }
        for (const char * n : {"ln1", "ln2"}) {
            out.push_back({p + n + ".weight", NABLA_TYPE_F32, {E}, false, ""});
            out.push_back({p + n + ".bias", NABLA_TYPE_F32, {E}, false, ""});
        }
        const char * up = d.swap_up_down ? "ffn_down" : "ffn_up";
        const char * down = d.swap_up_down ? "ffn_up" : "ffn_down";
        out.push_back({p + up + ".weight", d.wtype, {E, F}, true, ""});
        out.push_back({p + up + ".bias", NABLA_TYPE_F32, {F}, false, ""});
        out.push_back({p + down + ".weight", d.wtype, {F, E}, true, ""});
        out.push_back({p + down + ".bias", NABLA_TYPE_F32, {E}, false, ""});
    }
}

// One description per projector type.
inline const std::vector<projector_type_desc> & projector_fixture_types();

// A projector file under construction.
class projector_file {
public:
    // With zeros, tensors are written as zero bytes and keep no copy (for files of any size).
    explicit projector_file(uint64_t seed = 1, bool zeros = false) : seed_(seed), zeros_(zeros) {}

    // Adds the keys and tensors of one model of the described type.
    projector_file & add_model(const projector_type_desc & desc, const projector_dims & d) {
        const std::string & m = desc.modality;
        const char * flag = m == "vision"  ? "clip.has_vision_encoder"
                            : m == "audio" ? "clip.has_audio_encoder"
                                           : "clip.has_gen_audio_encoder";
        set_bool(flag, true);
        set_str("clip." + m + ".projector_type", desc.type_name);
        set_u32("clip." + m + ".embedding_length", d.n_embd);
        set_u32("clip." + m + ".attention.head_count", d.n_head);
        set_u32("clip." + m + ".feed_forward_length", d.n_ff);
        set_u32("clip." + m + ".block_count", d.n_layer);
        set_u32("clip." + m + ".projection_dim", d.projection_dim);
        set_f32("clip." + m + ".attention.layer_norm_epsilon", d.eps);
        if (m == "vision") {
            set_u32("clip.vision.image_size", d.image_size);
            set_u32("clip.vision.patch_size", d.patch_size);
            set_arr_f32("clip.vision.image_mean", {0.5f, 0.25f, 0.125f});
            set_arr_f32("clip.vision.image_std", {0.75f, 0.5f, 0.25f});
        } else if (m == "audio") {
            set_u32("clip.audio.num_mel_bins", d.n_mel_bins);
        }
        if (desc.keys) {
            desc.keys(*this, d);
        }
        for (const projector_tensor_desc & t : desc.tensors(d)) {
            add_tensor(t.name, t.type, t.ne);
        }
        return *this;
    }

    // Keys keep the place of their first setting; a later setting replaces the value.
    projector_file & set_u32(const std::string & k, uint32_t v) {
        return set(k, [k, v](nabf_writer & w) { w.add_u32(k, v); });
    }
    projector_file & set_i32(const std::string & k, int32_t v) {
        return set(k, [k, v](nabf_writer & w) { w.add_i32(k, v); });
    }
    projector_file & set_f32(const std::string & k, float v) {
        return set(k, [k, v](nabf_writer & w) { w.add_f32(k, v); });
    }
    projector_file & set_bool(const std::string & k, bool v) {
        return set(k, [k, v](nabf_writer & w) { w.add_bool(k, v); });
    }
    projector_file & set_str(const std::string & k, const std::string & v) {
        return set(k, [k, v](nabf_writer & w) { w.add_str(k, v); });
    }
    projector_file & set_arr_i32(const std::string & k, const std::vector<int32_t> & v) {
        return set(k, [k, v](nabf_writer & w) { w.add_arr(k, v); });
    }
    projector_file & set_arr_f32(const std::string & k, const std::vector<float> & v) {
        return set(k, [k, v](nabf_writer & w) { w.add_arr(k, v); });
    }
    projector_file & erase_key(const std::string & k) {
        for (size_t i = 0; i < keys_.size(); ++i) {
            if (keys_[i].first == k) {
                keys_.erase(keys_.begin() + (long) i);
                break;
            }
        }
        return *this;
    }

    // A tensor with seeded values of its type (f32 or f16); replaces one of the same name.
    projector_file & add_tensor(const std::string & name, nabla_type type, const std::vector<int64_t> & ne) {
        erase_tensor(name);
        if (zeros_) {
            tensors_.push_back({name, type, ne, {}});
            return *this;
        }
        int64_t n = 1;
        for (const int64_t x : ne) {
            n *= x;
        }
        const std::vector<float> v = random_uniform((size_t) n, -1.0f, 1.0f, seed_ * 7919 + tensors_.size());
        std::vector<uint8_t> bytes;
        if (type == NABLA_TYPE_F16) {
            bytes.resize((size_t) n * sizeof(nabla_fp16_t));
            for (int64_t i = 0; i < n; ++i) {
                const nabla_fp16_t h = nabla_fp32_to_fp16(v[(size_t) i]);
                memcpy(bytes.data() + i * sizeof(h), &h, sizeof(h));
            }
        } else if (type == NABLA_TYPE_F32) {
            bytes.resize((size_t) n * sizeof(float));
            memcpy(bytes.data(), v.data(), bytes.size());
        } else {
            throw std::invalid_argument("projector fixtures hold f32 and f16 tensors");
        }
        tensors_.push_back({name, type, ne, std::move(bytes)});
        return *this;
    }
    // An f32 tensor holding the given values (as many as the sizes make).
    projector_file & add_f32_values(const std::string & name, const std::vector<int64_t> & ne,
                                    const std::vector<float> & values) {
        int64_t n = 1;
        for (const int64_t x : ne) {
            n *= x;
        }
        if ((size_t) n != values.size()) {
            throw std::invalid_argument("the values do not fill tensor " + name);
        }
        erase_tensor(name);
        std::vector<uint8_t> bytes(values.size() * sizeof(float));
        if (!bytes.empty()) {
            memcpy(bytes.data(), values.data(), bytes.size());
        }
        tensors_.push_back({name, NABLA_TYPE_F32, ne, std::move(bytes)});
        return *this;
    }
    projector_file & erase_tensor(const std::string & name) {
        for (size_t i = 0; i < tensors_.size(); ++i) {
            if (tensors_[i].name == name) {
                tensors_.erase(tensors_.begin() + (long) i);
                break;
            }
        }
        return *this;
    }
    // A second tensor holding a copy of another's description and bytes under a new name.
    projector_file & copy_tensor(const std::string & from, const std::string & to) {
        const stored & s = find(from);
        stored c = s;
        c.name = to;
        tensors_.push_back(c);
        return *this;
    }

    // The bytes written for a tensor.
    const std::vector<uint8_t> & tensor_bytes(const std::string & name) const { return find(name).bytes; }
    const std::vector<int64_t> & tensor_ne(const std::string & name) const { return find(name).ne; }
    std::vector<std::string> tensor_names() const {
        std::vector<std::string> out;
        for (const stored & s : tensors_) {
            out.push_back(s.name);
        }
        return out;
    }

    nabf_writer writer() const {
        nabf_writer w;
        for (const auto & k : keys_) {
            k.second(w);
        }
        for (const stored & s : tensors_) {
            w.add_tensor(s.name, s.type, s.ne, s.bytes.empty() ? nullptr : s.bytes.data());
        }
        return w;
    }
    nabf_image build() const { return writer().build(); }
    std::string write_temp(const std::string & stem) const { return writer().write_temp(stem); }

private:
    struct stored {
        std::string name;
        nabla_type type;
        std::vector<int64_t> ne;
        std::vector<uint8_t> bytes;
    };

    projector_file & set(const std::string & k, std::function<void(nabf_writer &)> fn) {
        for (auto & e : keys_) {
            if (e.first == k) {
                e.second = std::move(fn);
                return *this;
            }
        }
        keys_.emplace_back(k, std::move(fn));
        return *this;
    }
    const stored & find(const std::string & name) const {
        for (const stored & s : tensors_) {
            if (s.name == name) {
                return s;
            }
        }
        throw std::invalid_argument("no tensor " + name + " in the projector file");
    }

    uint64_t seed_;
    bool zeros_;
    std::vector<std::pair<std::string, std::function<void(nabf_writer &)>>> keys_;
    std::vector<stored> tensors_;
};

}   // namespace tarn_test

#include "projector-fixtures-audio.h"
#include "projector-fixtures-gen.h"
#include "projector-fixtures-vision.h"

namespace tarn_test {

inline const std::vector<projector_type_desc> & projector_fixture_types() {
    static const std::vector<projector_type_desc> types = [] {
        std::vector<projector_type_desc> all = {
            {"gemma3", "vision", nullptr,
             [](const projector_dims & d) {
                 const int64_t E = d.n_embd;
                 const int64_t P = d.patch_size;
                 const int64_t n_patches = (int64_t) (d.image_size / d.patch_size) * (d.image_size / d.patch_size);
                 std::vector<projector_tensor_desc> t = {
                     {"v.patch_embd.weight", d.wtype, {P, P, 3, E}, true, "patch_embeddings_0"},
                     {"v.patch_embd.bias", NABLA_TYPE_F32, {E}, false, "patch_bias"},
                     {"v.position_embd.weight", NABLA_TYPE_F32, {E, n_patches}, false, "position_embeddings"},
                 };
                 projector_layer_tensors(t, "v", d);
                 t.push_back({"v.post_ln.weight", NABLA_TYPE_F32, {E}, false, "post_ln_w"});
                 t.push_back({"v.post_ln.bias", NABLA_TYPE_F32, {E}, false, "post_ln_b"});
                 t.push_back(
                     {"mm.input_projection.weight", d.wtype, {E, (int64_t) d.projection_dim}, true, "mm_input_proj_w"});
                 t.push_back({"mm.soft_emb_norm.weight", NABLA_TYPE_F32, {E}, true, "mm_soft_emb_norm_w"});
                 return t;
             }},
            {"qwen2a", "audio",
             [](projector_file & f, const projector_dims &) { f.set_u32("clip.audio.projector.stack_factor", 2); },
             [](const projector_dims & d) {
                 const int64_t E = d.n_embd;
                 std::vector<projector_tensor_desc> t = {
                     {"a.conv1d.1.weight", d.wtype, {3, (int64_t) d.n_mel_bins, E}, true, "conv1d_1_w"},
                     {"a.conv1d.1.bias", NABLA_TYPE_F32, {1, E}, true, "conv1d_1_b"},
                     {"a.conv1d.2.weight", d.wtype, {3, E, E}, true, "conv1d_2_w"},
                     {"a.conv1d.2.bias", NABLA_TYPE_F32, {1, E}, true, "conv1d_2_b"},
                     {"a.position_embd.weight", NABLA_TYPE_F32, {E, 64}, false, "position_embeddings"},
                 };
                 projector_layer_tensors(t, "a", d);
                 t.push_back({"a.post_ln.weight", NABLA_TYPE_F32, {E}, false, "post_ln_w"});
                 t.push_back({"a.post_ln.bias", NABLA_TYPE_F32, {E}, false, "post_ln_b"});
                 t.push_back({"mm.a.fc.weight", d.wtype, {E, (int64_t) d.projection_dim}, true, "mm_fc_w"});
                 t.push_back({"mm.a.fc.bias", NABLA_TYPE_F32, {(int64_t) d.projection_dim}, true, "mm_fc_b"});
                 return t;
             }},
        };
        for (projector_type_desc & v : projector_fixture_types_vision()) {
            all.push_back(std::move(v));
        }
        for (projector_type_desc & a : projector_fixture_types_audio()) {
            all.push_back(std::move(a));
        }
        for (projector_type_desc & g : projector_fixture_types_gen()) {
            all.push_back(std::move(g));
        }
        return all;
    }();
    return types;
}

inline const projector_type_desc & projector_fixture_type(const std::string & name) {
    for (const projector_type_desc & t : projector_fixture_types()) {
        if (t.type_name == name) {
            return t;
        }
    }
    throw std::invalid_argument("no projector fixture of type " + name);
}

// The audio or generator description of a type: inkling is described as a vision encoder too.
inline const projector_type_desc & projector_fixture_audio_type(const std::string & name) {
    for (const projector_type_desc & t : projector_fixture_types()) {
        if (t.type_name == name && t.modality != "vision") {
            return t;
        }
    }
    throw std::invalid_argument("no audio projector fixture of type " + name);
}

}   // namespace tarn_test
