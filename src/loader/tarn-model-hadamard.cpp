// Folded Hadamard rotations: validation of the metadata that describes the folding, and the
// rotation and sign tensors the graph multiplies activations by before a product with a folded
// weight (or after a lookup in a rotated table).
#include "tarn-model-hadamard.h"

#include "base/tarn-impl.h"
#include "tarn-model.h"

#include "nabla-alloc.h"
#include "nabla-backend-reg.h"
#include "nabla-backend.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <map>
#include <regex>
#include <stdexcept>
#include <utility>

namespace {

// Turns the folding metadata into a checked record on the model, and later into tensors the graph
// can multiply by. validate_hadamard fills the names, block sizes and sign runs;
// load_tensors_hadamard then finds those names among the model's tensors and stores one entry per
// tensor, keyed by its pointer. The first must run before the second, and the weights must already
// have buffers by then, because the place of each table is worked out from where the weights
// landed. Violations are thrown as std::runtime_error through fail.
const char * const TRANSFORM = "normalized-sylvester-walsh-hadamard";
const char * const AXIS = "input-last-dimension";
const char * const TOKEN_EMBD = "token_embd.weight";

[[noreturn]] void fail(const std::string & text) { throw std::runtime_error(text); }

// Sorted copy of a name map: the creation order, and which buffer type the inverse pass reuses,
// must not depend on hashing.
std::vector<std::pair<std::string, uint32_t>> sorted(const std::unordered_map<std::string, uint32_t> & m) {
    // Pairs compare by name first, as plain strings, so blk.10 comes before blk.9, and blk names
    // come before output.weight and token_embd.weight. Names are unique keys, so the block size
    // never decides the order.
    std::vector<std::pair<std::string, uint32_t>> v(m.begin(), m.end());
    std::sort(v.begin(), v.end());
    return v;
}

}   // namespace

// The pattern must cover the whole name, so blk.3.attn_q.weight passes and blk.3.attn_q.bias does
// not. token_embd.weight is refused here; it enters the folded weights only through the
// tied-output step of validate_hadamard.
bool tarn_is_rotatable_weight(const std::string & name) {
    static const std::regex layer_weight(
        R"(blk\.[0-9]+\.(attn_q|attn_k|attn_v|attn_qkv|attn_gate|attn_output|ffn_gate|ffn_up|ffn_down|ffn_gate_exps|ffn_up_exps|ffn_down_exps|ffn_gate_up_exps|ffn_gate_shexp|ffn_up_shexp|ffn_down_shexp|ssm_out)\.weight)");
    return name == "output.weight" || std::regex_match(name, layer_weight);
}

// The sign is minus when i and j share an odd number of set bits. For b = 4 the scale is 0.5:
// element (1, 3) shares one bit and is -0.5, element (3, 3) shares two and is +0.5. The caller
// provides room for b * b floats. The matrix is symmetric and, for a power of two, its own
// inverse, so one table serves both the folded weights and the inverse lookup.
void tarn_hadamard_matrix(uint32_t b, float * out) {
    const float scale = 1.0f / std::sqrt((float) b);
    for (uint32_t i = 0; i < b; i++) {
        for (uint32_t j = 0; j < b; j++) {
            // The index is widened before the multiplication so that i * b cannot wrap in 32 bits.
            out[(size_t) i * b + j] = (__builtin_popcount(i & j) & 1) ? -scale : scale;
        }
    }
}

// Without a version key only the tied flag is read, no names are added, and load_tensors_hadamard
// then has nothing to build. The record is filled while the checks proceed, so a throw can leave
// it partly filled.
void validate_hadamard(tarn_model & model, tarn_model_loader & ml) {
    tarn_hadamard & h = model.hadamard;

    // 1.-2.
    ml.get_key("quartz.hadamard.tied_output", h.tied_output, false);
    uint32_t version = 0;
    const bool has_version = ml.get_key("quartz.hadamard.version", version, false);

    if (has_version) {
        // 3.-5.
        if (version != 1 && version != 2) {
            fail(tarn_format("unsupported quartz.hadamard.version: %u", version));
        }
        // Rejects both mismatches at once, so from here on tied_output and version 2 mean the same
        // thing.
        if (h.tied_output != (version == 2)) {
            fail("quartz.hadamard version 2 requires tied_output=true; version 1 forbids it");
        }
        if (h.tied_output && ml.get_weight("output.weight") != nullptr) {
            fail("quartz.hadamard.tied_output requires output.weight to be absent");
        }

        // 6.-11.
        uint32_t block_size = 0;
        std::string transform;
        std::string axis;
        std::string sign_mode;
        std::vector<std::string> names;
        ml.get_key("quartz.hadamard.block_size", block_size);
        ml.get_key("quartz.hadamard.transform", transform);
        ml.get_key("quartz.hadamard.axis", axis);
        ml.get_key("quartz.hadamard.sign_mode", sign_mode);
        ml.get_arr("quartz.hadamard.weight_names", names);
        // A power of two has one set bit, so clearing the lowest must leave zero: 8 & 7 is 0, but
        // 12 & 11 is 8. Zero would pass that test and is refused separately, which also protects
        // the modulo by block_size below.
        if (block_size == 0 || (block_size & (block_size - 1)) != 0) {
            fail(tarn_format("invalid quartz.hadamard.block_size: %u", block_size));
        }
        if (transform != TRANSFORM) {
            fail(tarn_format("unsupported quartz.hadamard.transform: %s", transform.c_str()));
        }
        if (axis != AXIS) {
            fail(tarn_format("unsupported quartz.hadamard.axis: %s", axis.c_str()));
        }
        if (sign_mode != "identity" && sign_mode != "explicit") {
            fail(tarn_format("unsupported quartz.hadamard.sign_mode: %s", sign_mode.c_str()));
        }
        if (names.empty()) {
            fail("quartz.hadamard.weight_names is empty");
        }

        // 12. explicit signs: consecutive runs of the values, one per width
        if (sign_mode == "explicit") {
            std::vector<int32_t> widths;
            std::vector<int32_t> values;
            ml.get_arr("quartz.hadamard.sign_widths", widths);
            ml.get_arr("quartz.hadamard.sign_values", values);
            if (widths.empty()) {
                fail("quartz.hadamard.sign_mode is explicit but sign_widths is empty");
            }
            size_t offset = 0;
            for (int32_t w : widths) {
                // Non-positive widths are tested first because the casts would turn a negative one
                // into a huge number. offset never exceeds values.size(), so the subtraction
                // cannot wrap. With block size 4, widths {8, 4} and twelve values, the runs are
                // values 0 to 7 and 8 to 11.
                if (w <= 0 || (uint32_t) w % block_size != 0 || values.size() - offset < (size_t) w) {
                    fail(tarn_format("invalid quartz.hadamard sign width: %d", w));
                }
                if (h.signs.count((uint32_t) w) != 0) {
                    fail(tarn_format("duplicate quartz.hadamard sign width: %d", w));
                }
                std::vector<int32_t> run(values.begin() + (ptrdiff_t) offset, values.begin() + (ptrdiff_t) offset + w);
                for (int32_t v : run) {
                    if (v != 1 && v != -1) {
                        fail("quartz.hadamard sign values must be +/-1");
                    }
                }
                h.signs.emplace((uint32_t) w, std::move(run));
                offset += (size_t) w;
            }
            // Too few values were caught in the loop, so a difference here means values that no
            // width claims.
            if (offset != values.size()) {
                fail("quartz.hadamard.sign_values length mismatch");
            }
        }

        // 13.-14.
        ml.get_key("quartz.hadamard.gdn_v_grouped", h.gdn_v_grouped, false);
        static const char * const VERIFIED[] = {"tarn", "qwen3", "qwen3moe", "qwen3next", "qwen35", "qwen35moe"};
        const char * arch = tarn_arch_name(model.arch);
        if (std::none_of(std::begin(VERIFIED), std::end(VERIFIED),
                         [&](const char * a) { return strcmp(a, arch) == 0; })) {
            fail(tarn_format(
                "quartz.hadamard: arch '%s' is not verified to apply the activation transform to all folded weights",
                arch));
        }

        // 15.-16.
        for (const std::string & name : names) {
            if (!tarn_is_rotatable_weight(name)) {
                fail(tarn_format("quartz.hadamard: weight '%s' is not on a verified Hadamard-aware matmul path",
                                 name.c_str()));
            }
            // emplace leaves an existing key alone and reports it, which is how a name listed
            // twice is noticed.
            if (!h.weights.emplace(name, block_size).second) {
                fail(tarn_format("duplicate quartz.hadamard weight: %s", name.c_str()));
            }
        }
        std::vector<std::string> inverse_names;
        ml.get_arr("quartz.hadamard.inverse_weight_names", inverse_names, false);
        // Names other than the token embedding throw, and so does a repeat, so inverse_weights
        // ends with at most one entry.
        for (const std::string & name : inverse_names) {
            if (name != TOKEN_EMBD) {
                fail(tarn_format("quartz.hadamard: weight '%s' is not a verified inverse-after-lookup table",
                                 name.c_str()));
            }
            if (h.weights.count(name) != 0 || !h.inverse_weights.emplace(name, block_size).second) {
                fail(tarn_format("duplicate quartz.hadamard inverse weight: %s", name.c_str()));
            }
        }
    }

    // 17. the output head and a rotated token embedding
    if (!h.tied_output) {
        if (h.inverse_weights.count(TOKEN_EMBD) != 0 && ml.get_weight("output.weight") == nullptr) {
            fail("a tied Hadamard output requires version 2 and tied_output=true");
        }
    } else if (has_version && version == 2) {
        auto it = h.inverse_weights.find(TOKEN_EMBD);
        if (it == h.inverse_weights.end()) {
            fail("quartz.hadamard.tied_output requires a latent token embedding");
        }
        // The output head multiplies by the same table, so it needs the forward transform too.
        h.weights.emplace(TOKEN_EMBD, it->second);
    } else {
        fail("quartz.hadamard.tied_output requires version 2");
    }
}

// Makes two passes, first the folded weights and then the inverse lookup table. Tables are shared
// per size and buffer type: a hundred weights of block size 32 in one buffer type use a single 32
// by 32 rotation. The entries hold plain pointers, and the tables themselves are owned by
// model.pimpl->ctxs_bufs.
void load_tensors_hadamard(tarn_model & model) {
    tarn_hadamard & h = model.hadamard;
    if (h.weights.empty() && h.inverse_weights.empty()) {
        return;
    }
    std::map<std::pair<uint32_t, nabla_backend_buffer_type_t>, struct nabla_tensor *> rotations;
    std::map<std::pair<uint32_t, nabla_backend_buffer_type_t>, struct nabla_tensor *> sign_tensors;

    // One small tensor in a context and buffer of its own, kept with the model's weights.
    auto make_table = [&](nabla_backend_buffer_type_t buft, int64_t ne0, int64_t ne1, const std::string & name,
                          const char * what, const std::vector<float> & data) {
        // Room for the metadata of one tensor; the last field keeps the context from allocating
        // data, which goes into the backend buffer below.
        struct nabla_init_params ip = {nabla_tensor_overhead(), nullptr, true};
        tarn_nabla_context_ptr ctx(nabla_init(ip));
        if (!ctx) {
            fail(tarn_format("failed to create Hadamard %s context", what));
        }
        struct nabla_tensor * t = ne1 > 0 ? nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, ne0, ne1)
                                          : nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, ne0);
        nabla_set_name(t, name.c_str());
        nabla_backend_buffer_holder buf(nabla_backend_alloc_ctx_tensors_from_buft(ctx.get(), buft));
        if (!buf) {
            fail(tarn_format("unable to allocate %s Hadamard %s buffer", nabla_backend_buft_name(buft), what));
        }
        nabla_backend_buffer_set_usage(buf.get(), NABLA_BACKEND_BUFFER_USAGE_WEIGHTS);
        nabla_backend_tensor_set(t, data.data(), 0, data.size() * sizeof(float));
        std::vector<nabla_backend_buffer_holder> bufs;
        bufs.push_back(std::move(buf));
        // Moving both owners keeps t valid after the lambda returns.
        model.pimpl->ctxs_bufs.push_back({std::move(ctx), std::move(bufs)});
        return t;
    };

    // Buffer type of the last folded weight in sorted order. It stays null when there are no
    // folded weights, and the lookup table then uses the type worked out from its own buffer.
    nabla_backend_buffer_type_t last_buft = nullptr;
    size_t n_rotations = 0;
    size_t n_signs = 0;

    for (int pass = 0; pass < 2; pass++) {
        const bool inverse_pass = pass == 1;
        auto & entries = inverse_pass ? h.inverse : h.folded;
        for (const auto & [name, b] : sorted(inverse_pass ? h.inverse_weights : h.weights)) {
            // 1. the tensor
            struct nabla_tensor * t = nullptr;
            // With a tied output, the head and the embedding both carry the name
            // token_embd.weight, so a lookup by name could not tell them apart. The forward pass
            // takes model.output and the inverse pass model.tok_embd, and the name check confirms
            // that the field is bound to that table.
            if (h.tied_output && name == TOKEN_EMBD) {
                t = inverse_pass ? model.tok_embd : model.output;
                if (t == nullptr || strcmp(nabla_get_name(t), TOKEN_EMBD) != 0) {
                    fail("quartz.hadamard.tied_output is not bound to the token embedding");
                }
            } else {
                t = tarn_model_get_tensor(&model, name.c_str());
            }
            if (t == nullptr) {
                fail(tarn_format("quartz.hadamard weight not found: %s", name.c_str()));
            }
            // 2.-3.
            if (t->ne[0] % b != 0) {
                fail(tarn_format("quartz.hadamard block size %u does not divide input dimension %lld for %s", b,
                                 (long long) t->ne[0], name.c_str()));
            }
            if (t->buffer == nullptr) {
                fail(tarn_format("quartz.hadamard weight has no buffer: %s", name.c_str()));
            }
            // 4. a plain CPU rotation for repacked or mapped CPU weights; a looked-up row is
            // rotated where the layers compute, not where the table lives
            nabla_backend_buffer_type_t buft = nabla_backend_buffer_get_type(t->buffer);
            nabla_backend_dev_t dev = nabla_backend_buft_get_device(buft);
            if (dev == nullptr && nabla_backend_buft_is_host(buft)) {
                dev = nabla_backend_dev_by_type(NABLA_BACKEND_DEVICE_TYPE_CPU);   // mapped file memory
            }
            if (dev != nullptr && nabla_backend_dev_type(dev) == NABLA_BACKEND_DEVICE_TYPE_CPU) {
                buft = nabla_backend_dev_buffer_type(dev);
            }
            // This relies on the forward pass having run first. In a tied model token_embd.weight
            // sorts last, so the type comes from model.output; otherwise it comes from
            // output.weight if that is listed, or else from the last layer name.
            if (inverse_pass && last_buft != nullptr) {
                buft = last_buft;
            }
            if (!inverse_pass) {
                last_buft = buft;
            }

            tarn_hadamard_entry entry;
            // 5. rotation
            auto rot = rotations.find({b, buft});
            if (rot != rotations.end()) {
                entry.rotation = rot->second;
            } else {
                std::vector<float> m((size_t) b * b);
                tarn_hadamard_matrix(b, m.data());
                entry.rotation = make_table(buft, b, b, tarn_format("quartz.hadamard.%u", b), "rotation", m);
                rotations.emplace(std::make_pair(b, buft), entry.rotation);
                n_rotations++;
            }
            // 6. signs
            if (!h.signs.empty()) {
                // Signs are looked up by the full input width, not by block size, because each run
                // covers a whole activation vector. With no sign runs in the metadata, entry.signs
                // stays null.
                const uint32_t w = (uint32_t) t->ne[0];
                auto sv = h.signs.find(w);
                if (sv == h.signs.end()) {
                    fail(tarn_format("quartz.hadamard has no sign vector for width %u (%s)", w, name.c_str()));
                }
                auto st = sign_tensors.find({w, buft});
                if (st != sign_tensors.end()) {
                    entry.signs = st->second;
                } else {
                    std::vector<float> v(sv->second.begin(), sv->second.end());
                    // A second dimension of 0 asks make_table for a one-dimensional tensor.
                    entry.signs = make_table(buft, w, 0, tarn_format("quartz.hadamard.signs.%u", w), "sign", v);
                    sign_tensors.emplace(std::make_pair(w, buft), entry.signs);
                    n_signs++;
                }
            }
            // 7. grouped value heads
            if (h.gdn_v_grouped && name.find(".ssm_out.") != std::string::npos) {
                const uint32_t n_group = model.hparams.ssm_n_group;
                const uint32_t dt_rank = model.hparams.ssm_dt_rank;
                // The zero tests come first so that neither modulo can divide by zero. With ne[0]
                // = 1024, dt_rank = 16 and 4 groups, head_dim is 64 and v_per_group is 4, and 64 *
                // 4 * 4 gives back 1024.
                if (n_group == 0 || dt_rank == 0 || dt_rank % n_group != 0 || t->ne[0] % dt_rank != 0) {
                    fail(tarn_format("quartz.hadamard: bad GDN head geometry for %s", name.c_str()));
                }
                entry.head_dim = (uint32_t) (t->ne[0] / dt_rank);
                entry.n_groups = n_group;
                entry.v_per_group = dt_rank / n_group;
            }
            // 8.
            entries.emplace(t, entry);
        }
    }

    TARN_LOG_INFO("%s: loaded %zu Hadamard-folded weight(s) (%zu inverse-lookup) using %zu rotation(s) and %zu sign "
                  "vector(s)\n",
                  "load_tensors_hadamard", h.folded.size() + h.inverse.size(), h.inverse.size(), n_rotations, n_signs);
}
