/*
 * Builds a table with one entry per vision projector type, pairing an optional function that
 * writes extra keys with one that lists the tensors. Both run later, when the caller has chosen
 * the dimensions, so nothing here opens or writes a file. Each tensor function starts a fresh list
 * that already holds the common tensors, then adds its own or changes what is there through
 * chained calls and hands back a copy. A later description of the same name replaces the earlier
 * one, so a type's changes must follow the construction of its list. Types with a shared layout go
 * through small factories that differ by a flag or a key function.
 */
#pragma once
// The descriptions of the vision projector types, included by projector-fixtures.h after the file
// builder: each type's own keys and the tensors of a minimal file of that type, with whether the
// loader requires each and the model slot it lands in.

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tarn_test {

// The tensors of one vision file under construction: the prelude and the common layers first.
class vision_rows {
public:
    // layers: the type runs the common layer loop; patch_required: the prelude needs the patch
    // embedding.
    explicit vision_rows(const projector_dims & d, bool layers = true, bool patch_required = true) :
        E(d.n_embd), D(d.projection_dim), wtype_(d.wtype) {
        const int64_t P = d.patch_size;
        // Patches along one side of the square image, by integer division: an image of 32 with
        // patches of 8 gives 4, and the position table below then has 16 columns. A patch size of
        // zero would divide by zero here.
        const int64_t side = d.image_size / d.patch_size;
        // The one prelude tensor whose need varies: types that pass patch_required as false still
        // describe it, but a file without it is then acceptable. The bias, the positions and the
        // post-norm are optional for every type unless it describes them again.
        add("v.patch_embd.weight", wtype_, {P, P, 3, E}, "patch_embeddings_0", patch_required);
        add("v.patch_embd.bias", NABLA_TYPE_F32, {E}, "patch_bias", false);
        add("v.position_embd.weight", NABLA_TYPE_F32, {E, side * side}, "position_embeddings", false);
        if (layers) {
            // The layers go straight into the list without passing through add, so no name is
            // checked against the ones above. Types with a block naming of their own pass layers
            // as false and write their blocks by hand.
            projector_layer_tensors(t, "v", d);
        }
        vec("v.post_ln.weight", "post_ln_w", false);
        vec("v.post_ln.bias", "post_ln_b", false);
    }

    // A matrix from the encoder width to the projection width.
    vision_rows & mat(const std::string & name, const std::string & slot, bool required = true) {
        // The width read comes first and the width produced second, so this maps E values to D.
        // Matrices take the configured weight type, while the vectors stay f32 whatever that type
        // is.
        return add(name, wtype_, {E, D}, slot, required);
    }
    vision_rows & vec(const std::string & name, const std::string & slot, bool required = true) {
        return add(name, NABLA_TYPE_F32, {E}, slot, required);
    }
    // "mm.<i>.weight" and "mm.<i>.bias" into the given slot pair.
    vision_rows & mm(int i, const std::string & slot_w, const std::string & slot_b, bool bias_required = true) {
        // The file index and the slot names are separate arguments because they need not agree:
        // the mergers put mm.2 into mm_1. The weight is required in every case; bias_required
        // loosens only the bias.
        mat("mm." + std::to_string(i) + ".weight", slot_w);
        // The bias gets the encoder width like every vector made by vec. Types that spell out
        // other widths, such as lfm3vl and sensenova_u1, call add with their own shapes.
        return vec("mm." + std::to_string(i) + ".bias", slot_b, bias_required);
    }
    // Adds a description or, when the name is already there, overwrites it in place. That keeps
    // names unique and the order stable, and it is how a type turns an optional prelude tensor
    // into a required one. The search is linear, which is enough for lists this short.
    vision_rows & add(const std::string & name, nabla_type type, const std::vector<int64_t> & ne,
                      const std::string & slot, bool required) {
        for (projector_tensor_desc & x : t) {
            if (x.name == name) {
                // The whole entry is rebuilt, so a custom absent_error set earlier is lost. Code
                // that sets one, as inkling2v does, has to run after the last add of that name.
                x = {name, type, ne, required, slot};
                return *this;
            }
        }
        t.push_back({name, type, ne, required, slot});
        return *this;
    }
    // Takes a tensor out of its slot: another tensor fills the slot, or the branch keeps it elsewhere.
    vision_rows & unslot(const std::string & name) {
        // The tensor stays in the list with its shape and its required flag; only the slot is
        // cleared. A name that is not in the list changes nothing and raises no error, so a
        // misspelt one goes unnoticed.
        for (projector_tensor_desc & x : t) {
            if (x.name == name) {
                x.slot.clear();
            }
        }
        return *this;
    }
    // Returns a copy, so the result outlives the local builder that the type functions create on
    // their stack.
    std::vector<projector_tensor_desc> done() { return t; }

    // The widths are public so that type functions can build shapes mat and vec don't cover, such
    // as four times E. Being const, they also make the builder impossible to assign, though it can
    // still be copied.
    const int64_t E;
    const int64_t D;
    // Open to the type functions as well: inkling2v walks it to edit entries in place. Appending
    // here directly would bypass the unique-name rule that add keeps.
    std::vector<projector_tensor_desc> t;

private:
    nabla_type wtype_;
};

namespace vision_fixture {

using rows_fn = std::function<std::vector<projector_tensor_desc>(const projector_dims &)>;
using keys_fn = std::function<void(projector_file &, const projector_dims &)>;

// Passing nullptr for keys yields an empty std::function, which marks a type without keys of its
// own. Calling an empty one throws, so it has to be tested before use.
inline projector_type_desc desc(const char * name, keys_fn keys, rows_fn rows) {
    return {name, "vision", std::move(keys), std::move(rows)};
}

// Sets both pixel limits together, 4096 being 64 by 64 and 65536 being 256 by 256. A type that
// wants only one of them sets the key itself, as the deepseek4 factory does.
inline void pixels(projector_file & f) {
    f.set_u32("clip.vision.image_min_pixels", 4096);
    f.set_u32("clip.vision.image_max_pixels", 65536);
}

// mm.0 and mm.2 into mm_0 and mm_1, the layout of the qwen-style mergers.
inline vision_rows & merger(vision_rows & r) {
    // Returns the builder it was given, so callers can go on chaining or finish with done. It may
    // be called before or after other additions, since its names clash with none of the prelude's.
    r.mm(0, "mm_0_w", "mm_0_b");
    r.mat("mm.2.weight", "mm_1_w");
    return r.vec("mm.2.bias", "mm_1_b");
}

// One flag governs both weight and bias. Types that need the weight but can do without the bias,
// such as the minicpm family, describe the two separately.
inline vision_rows & input_norm(vision_rows & r, bool required) {
    r.vec("mm.input_norm.weight", "mm_input_norm_w", required);
    return r.vec("mm.input_norm.bias", "mm_input_norm_b", required);
}

}   // namespace vision_fixture

// The factories come first, then the table. The functions stored in the table run after this call
// has returned, so each flag is captured by value; a capture by reference would dangle.
inline std::vector<projector_type_desc> projector_fixture_types_vision() {
    using namespace vision_fixture;
    const auto merger_type = [](const char * name, keys_fn keys) {
        // The parameter is this call's own copy, so moving from it leaves the caller's function
        // intact. That is why one shared key function can serve several types.
        return desc(name, std::move(keys), [](const projector_dims & d) {
            vision_rows r(d);
            return merger(r).done();
        });
    };
    // For projectors with two layers numbered from 1, behind an input norm. The norm is described
    // in both cases, and the flag only decides whether a file may lack it.
    const auto mm12 = [](const char * name, keys_fn keys, bool norm_required) {
        return desc(name, std::move(keys), [norm_required](const projector_dims & d) {
            vision_rows r(d);
            input_norm(r, norm_required);
            r.mm(1, "mm_1_w", "mm_1_b");
            return r.mm(2, "mm_2_w", "mm_2_b").done();
        });
    };
    // With img_break false the break token is left out of the list altogether rather than made
    // optional. The projector weights stay required while their biases, the norm and the patch
    // merger may be absent.
    const auto pixtral_like = [](const char * name, bool img_break) {
        return desc(name, nullptr, [img_break](const projector_dims & d) {
            vision_rows r(d);
            r.mm(1, "mm_1_w", "mm_1_b", false);
            r.mm(2, "mm_2_w", "mm_2_b", false);
            if (img_break) {
                r.vec("v.token_embd.img_break", "named");
            }
            r.vec("mm.input_norm.weight", "mm_input_norm_w", false);
            return r.mat("mm.patch_merger.weight", "mm_patch_merger_w", false).done();
        });
    };
    const auto dots = [](const char * name, keys_fn keys) {
        return desc(name, std::move(keys), [](const projector_dims & d) {
            vision_rows r(d);
            r.mm(0, "mm_0_w", "mm_0_b").mm(2, "mm_2_w", "mm_2_b");
            input_norm(r, true);
            // the projector's norm takes the encoder's post-norm slot
            return r.unslot("v.post_ln.weight").vec("mm.post_norm.weight", "post_ln_w").done();
        });
    };
    const auto sam = [](const char * name, keys_fn keys) {
        return desc(name, std::move(keys), [](const projector_dims & d) {
            // Keeps the common layers but makes the patch embedding optional, as this type also
            // describes a separate patch embedding under v.sam.
            vision_rows r(d, true, false);
            r.vec("v.sam.pos_embd.weight", "named").mat("v.sam.patch_embd.weight", "named");
            r.vec("v.sam.patch_embd.bias", "named");
            // Two blocks, matching the block_count of 2 that sam_keys writes; the two numbers must
            // change together. Each block adds six weight and bias pairs and two position
            // matrices, so 14 tensors, or 28 in all.
            for (int i = 0; i < 2; ++i) {
                const std::string p = "v.sam.blk." + std::to_string(i) + ".";
                for (const char * part : {"attn.qkv", "attn.out", "pre_ln", "post_ln", "mlp.lin1", "mlp.lin2"}) {
                    r.mat(p + part + ".weight", "").vec(p + part + ".bias", "");
                }
                r.mat(p + "attn.pos_h.weight", "").mat(p + "attn.pos_w.weight", "");
            }
            for (const char * n :
                 {"v.sam.neck.0.weight", "v.sam.neck.1.bias", "v.sam.neck.1.weight", "v.sam.neck.2.weight",
                  "v.sam.neck.3.bias", "v.sam.neck.3.weight", "v.sam.net_2.weight", "v.sam.net_3.weight"}) {
                r.mat(n, "named");
            }
            r.vec("v.image_newline", "image_newline", false).vec("v.view_seperator", "view_seperator");
            r.mat("mm.model.fc.weight", "mm_fc_w").vec("mm.model.fc.bias", "mm_fc_b");
            // Both query tables are optional, so a file may carry either, both or none as far as
            // these descriptions go.
            r.mat("v.resample_query_768.weight", "named", false);
            return r.mat("v.resample_query_1024.weight", "named", false).done();
        });
    };
    // Returns a new key function, with kv copied into it because the argument is gone by the time
    // it runs. The flag adds a key instead of changing a value: without it head_count_kv is not
    // written here at all.
    const auto sam_keys = [](bool kv) {
        return [kv](projector_file & f, const projector_dims &) {
            f.set_u32("clip.vision.sam.block_count", 2);
            f.set_u32("clip.vision.sam.head_count", 2);
            f.set_u32("clip.vision.sam.embedding_length", 16);
            f.set_u32("clip.vision.window_size", 14);
            if (kv) {
                f.set_u32("clip.vision.attention.head_count_kv", 2);
            }
        };
    };
    // The pad flag decides whether the padding token is described at all, not whether it is
    // required.
    const auto deepseek4 = [](const char * name, bool pad) {
        return desc(
            name,
            [](projector_file & f, const projector_dims &) {
                f.set_u32("clip.vision.projector.scale_factor", 2);
                // Writes only the lower limit, and a smaller one than pixels() uses, so that
                // helper is not called here.
                f.set_u32("clip.vision.image_min_pixels", 1024);
            },
            [pad](const projector_dims & d) {
                vision_rows r(d);
                r.mm(1, "mm_1_w", "mm_1_b").mm(2, "mm_2_w", "mm_2_b");
                r.vec("v.image_newline", "image_newline");
                r.vec("v.token_embd.img_start", "img_start_embd").vec("v.token_embd.img_end", "img_end_embd");
                if (pad) {
                    r.vec("v.token_embd.img_pad", "named");
                }
                return r.done();
            });
    };
    const auto glm = [](const char * name, keys_fn keys) {
        return desc(name, std::move(keys), [](const projector_dims & d) {
            vision_rows r(d);
            r.mat("mm.model.fc.weight", "mm_fc_w");
            // The part gives both names: "gate" becomes the tensor mm.gate.weight in slot
            // mm_ffn_gate_w, and mm.gate.bias in mm_ffn_gate_b. The biases may be missing, the
            // weights may not.
            for (const char * part : {"up", "gate", "down"}) {
                const std::string slot = std::string("mm_ffn_") + part;
                r.mat(std::string("mm.") + part + ".weight", slot + "_w");
                r.vec(std::string("mm.") + part + ".bias", slot + "_b", false);
            }
            r.vec("mm.post_norm.weight", "mm_post_norm_w").vec("mm.post_norm.bias", "mm_post_norm_b", false);
            return r.mat("mm.patch_merger.weight", "mm_patch_merger_w")
                .vec("mm.patch_merger.bias", "mm_patch_merger_b")
                .done();
        });
    };
    const auto kimik3 = [](const char * name) {
        return desc(name, nullptr, [](const projector_dims & d) {
            vision_rows r(d);
            // Uses mat rather than mm because these layers have no biases; mm would describe one
            // in any case, at best as optional.
            r.mat("mm.1.weight", "mm_1_w").mat("mm.2.weight", "mm_2_w");
            return r.vec("mm.post_norm.weight", "mm_post_norm_w").done();
        });
    };
    const auto nemotron = [](const char * name, keys_fn keys) {
        return desc(name, std::move(keys), [](const projector_dims & d) {
            vision_rows r(d);
            // Numbers 0, 1 and 3 carry over into the slot names, leaving a gap at 2. internvl uses
            // the same tensor names and slots but requires biases too.
            r.mat("mm.model.mlp.0.weight", "mm_0_w").mat("mm.model.mlp.1.weight", "mm_1_w");
            return r.mat("mm.model.mlp.3.weight", "mm_3_w").done();
        });
    };
    // The sep flag is passed on as the required flag of the separator token, so the token is
    // described for every type of this family. This differs from the flags of pixtral_like and
    // deepseek4, which drop the tensor.
    const auto minicpm = [](const char * name, bool sep) {
        return desc(name, nullptr, [sep](const projector_dims & d) {
            vision_rows r(d);
            // Captures the builder by reference, which is fine because it is called only while
            // this function runs. Both norms pass true and so need their bias; the attention and
            // feed-forward parts pass false.
            const auto vm = [&](const char * part, bool bias_required) {
                const std::string p = std::string("v.vit_merger.") + part;
                r.mat(p + ".weight", "named").vec(p + ".bias", "named", bias_required);
            };
            vm("ln1", true);
            for (const char * part : {"attn_q", "attn_k", "attn_v", "attn_out"}) {
                vm(part, false);
            }
            vm("ds_ln", true);
            vm("ds_ffn_up", false);
            vm("ds_ffn_down", false);
            r.vec("mm.input_norm.weight", "mm_input_norm_w").vec("mm.input_norm.bias", "mm_input_norm_b", false);
            r.mat("mm.up.weight", "mm_ffn_up_w").vec("mm.up.bias", "mm_ffn_up_b", false);
            r.mat("mm.down.weight", "mm_ffn_down_w").vec("mm.down.bias", "mm_ffn_down_b", false);
            return r.vec("v.tok_embd_sep", "named", sep).done();
        });
    };
    // Stored as keys_fn so that several entries below can each take a copy. The table functions
    // ignore the dimensions unless a key depends on them, as in mimovl.
    const keys_fn merge2 = [](projector_file & f, const projector_dims &) {
        f.set_u32("clip.vision.spatial_merge_size", 2);
    };
    const keys_fn scale2_pixels = [](projector_file & f, const projector_dims &) {
        f.set_u32("clip.vision.projector.scale_factor", 2);
        pixels(f);
    };
    const keys_fn pixels_only = [](projector_file & f, const projector_dims &) { pixels(f); };

    return {
        desc("inkling", nullptr,
             [](const projector_dims & d) {
                 // Drops the common layers but still requires the patch embedding, since the third
                 // argument keeps its default.
                 vision_rows r(d, false);
                 for (uint32_t i = 0; i < d.n_layer; ++i) {
                     const std::string p = "v.hmlp." + std::to_string(i);
                     r.mat(p + ".linear.weight", "");
                     // Every layer but the last has its own norm; the final norm below follows the
                     // last one. With two layers that gives linear 0, norm 0 and linear 1. Adding
                     // 1 to i, rather than taking 1 from the unsigned layer count, avoids a wrap
                     // at zero.
                     if (i + 1 < d.n_layer) {
                         r.vec(p + ".norm.weight", "");
                     }
                 }
                 return r.vec("v.hmlp.final_norm.weight", "hmlp_final_norm_w").done();
             }),
        desc("mlp", nullptr,
             [](const projector_dims & d) {
                 vision_rows r(d);
                 r.mm(0, "mm_0_w", "mm_0_b").mm(2, "mm_2_w", "mm_2_b");
                 return r.vec("v.image_newline", "image_newline", false).done();
             }),
        desc("ldp", nullptr,
             [](const projector_dims & d) {
                 vision_rows r(d);
                 r.mat("mm.model.mlp.1.weight", "mm_model_mlp_1_w").vec("mm.model.mlp.1.bias", "mm_model_mlp_1_b");
                 r.mat("mm.model.mlp.3.weight", "mm_model_mlp_3_w").vec("mm.model.mlp.3.bias", "mm_model_mlp_3_b");
                 // The blocks are numbered from 1. Each adds the ten names below, 20 in total, and
                 // all of them, weights included, are described as f32 vectors of the encoder
                 // width.
                 for (int b = 1; b <= 2; ++b) {
                     const std::string p = "mm.model.mb_block." + std::to_string(b) + ".block.";
                     for (const char * s : {"0.0.weight", "0.1.weight", "0.1.bias", "1.fc1.weight", "1.fc1.bias",
                                            "1.fc2.weight", "1.fc2.bias", "2.0.weight", "2.1.weight", "2.1.bias"}) {
                         r.vec(p + s, "named");
                     }
                 }
                 return r.done();
             }),
        desc("ldpv2", nullptr,
             [](const projector_dims & d) {
                 vision_rows r(d);
                 r.mat("mm.model.mlp.0.weight", "mm_model_mlp_0_w").vec("mm.model.mlp.0.bias", "mm_model_mlp_0_b");
                 r.mat("mm.model.mlp.2.weight", "mm_model_mlp_2_w").vec("mm.model.mlp.2.bias", "mm_model_mlp_2_b");
                 return r.mat("mm.model.peg.0.weight", "named").vec("mm.model.peg.0.bias", "named").done();
             }),
        desc("resampler", nullptr,
             [](const projector_dims & d) {
                 vision_rows r(d);
                 r.mat("resampler.pos_embed_k", "named").mat("resampler.query", "named");
                 r.mat("resampler.proj.weight", "mm_model_proj_w").mat("resampler.kv.weight", "named");
                 // Each of the four projections needs both weight and bias. The query and position
                 // tensors above have no ".weight" ending, so they cannot be folded into a loop
                 // like this one.
                 for (const char * p : {"q", "k", "v", "out"}) {
                     r.mat(std::string("resampler.attn.") + p + ".weight", "named");
                     r.vec(std::string("resampler.attn.") + p + ".bias", "named");
                 }
                 r.vec("resampler.ln_q.weight", "mm_model_ln_q_w").vec("resampler.ln_q.bias", "mm_model_ln_q_b");
                 for (const char * p : {"kv", "post"}) {
                     r.vec(std::string("resampler.ln_") + p + ".weight", "named");
                     r.vec(std::string("resampler.ln_") + p + ".bias", "named");
                 }
                 return r.done();
             }),
        desc("adapter", nullptr,
             [](const projector_dims & d) {
                 vision_rows r(d);
                 r.mat("adapter.conv.weight", "named").vec("adapter.conv.bias", "named");
                 // The four linear weights fill mm_model_mlp_0_w to mm_model_mlp_3_w in the order
                 // linear, dense_h_to_4h, gate, dense_4h_to_h. The norm reuses the ln_q slots that
                 // the resampler type fills from other names.
                 r.mat("adapter.linear.linear.weight", "mm_model_mlp_0_w");
                 r.vec("adapter.linear.norm1.weight", "mm_model_ln_q_w")
                     .vec("adapter.linear.norm1.bias", "mm_model_ln_q_b");
                 r.mat("adapter.linear.dense_h_to_4h.weight", "mm_model_mlp_1_w");
                 r.mat("adapter.linear.gate.weight", "mm_model_mlp_2_w");
                 r.mat("adapter.linear.dense_4h_to_h.weight", "mm_model_mlp_3_w");
                 return r.vec("adapter.boi", "boi").vec("adapter.eoi", "eoi").done();
             }),
        merger_type("qwen2vl_merger", nullptr),
        merger_type("qwen3vl_merger", nullptr),
        desc("ling3vl", nullptr,
             [](const projector_dims & d) {
                 vision_rows r(d);
                 input_norm(r, true);
                 return merger(r).done();
             }),
        desc("step3vl", nullptr,
             [](const projector_dims & d) {
                 vision_rows r(d);
                 r.mm(0, "mm_0_w", "mm_0_b", false).mm(1, "mm_1_w", "mm_1_b", false);
                 // The same tensor name goes to different slots by type: here, in tarn4, cogvlm
                 // and hunyuanvl it is mm_model_proj_w, while idefics3, glm and sam use mm_fc_w.
                 // Copying a line between types can therefore point it at the wrong slot.
                 return r.mat("mm.model.fc.weight", "mm_model_proj_w").done();
             }),
        desc("gemma3nv", nullptr,
             [](const projector_dims & d) {
                 // Neither common layers nor a required patch embedding. Every encoder tensor
                 // below is optional, which leaves the two mm tensors at the end as the only
                 // required ones.
                 vision_rows r(d, false, false);
                 for (const char * n :
                      {"v.conv_stem.conv.weight", "v.conv_stem.conv.bias", "v.conv_stem.bn.weight",
                       "v.msfa.ffn.pw_exp.conv.weight", "v.msfa.ffn.pw_exp.bn.weight", "v.msfa.ffn.pw_proj.conv.weight",
                       "v.msfa.ffn.pw_proj.bn.weight", "v.msfa.norm.weight"}) {
                     r.vec(n, "named", false);
                 }
                 // stage 0: a plain convolution block; stage 1: an inverted residual and an attention block
                 for (const char * n : {"conv_exp", "bn1", "conv_pwl", "bn2"}) {
                     r.vec(std::string("v.blk.0.0.") + n + ".weight", "", false);
                 }
                 for (const char * n :
                      {"dw_start.conv.weight", "dw_start.bn.weight", "pw_exp.conv.weight", "pw_exp.bn.weight",
                       "pw_proj.conv.weight", "pw_proj.bn.weight", "layer_scale.gamma"}) {
                     r.vec(std::string("v.blk.1.0.") + n, "", false);
                 }
                 for (const char * n : {"attn.query.proj.weight", "attn.key.proj.weight", "attn.value.proj.weight",
                                        "attn.output.proj.weight", "norm.weight", "layer_scale.gamma"}) {
                     r.vec(std::string("v.blk.1.1.") + n, "", false);
                 }
                 r.mat("mm.input_projection.weight", "mm_input_proj_w");
                 return r.vec("mm.soft_emb_norm.weight", "mm_soft_emb_norm_w").done();
             }),
        desc("gemma4v", nullptr,
             [](const projector_dims & d) {
                 vision_rows r(d);
                 r.mat("mm.input_projection.weight", "mm_input_proj_w");
                 return r.vec("v.std_bias", "named", false).vec("v.std_scale", "named", false).done();
             }),
        desc("gemma4uv", nullptr,
             [](const projector_dims & d) {
                 vision_rows r(d);
                 r.mat("mm.input_projection.weight", "mm_input_proj_w");
                 // The norms are numbered 1 to 3, not from 0, and each needs both weight and bias.
                 for (int i = 1; i <= 3; ++i) {
                     const std::string p = "v.patch_norm." + std::to_string(i);
                     r.vec(p + ".weight", "named").vec(p + ".bias", "named");
                 }
                 return r.done();
             }),
        desc("phi4", pixels_only,
             [](const projector_dims & d) {
                 vision_rows r(d);
                 return r.mm(0, "mm_0_w", "mm_0_b").mm(2, "mm_2_w", "mm_2_b").done();
             }),
        desc("idefics3", nullptr,
             [](const projector_dims & d) {
                 vision_rows r(d);
                 return r.mat("mm.model.fc.weight", "mm_fc_w").done();
             }),
        pixtral_like("pixtral", true),
        merger_type("qwen2.5vl_merger",
                    [](projector_file & f, const projector_dims &) { f.set_u32("clip.vision.n_wa_pattern", 8); }),
        desc("internvl", nullptr,
             [](const projector_dims & d) {
                 vision_rows r(d);
                 for (int i : {0, 1, 3}) {
                     const std::string p = "mm.model.mlp." + std::to_string(i);
                     // The index goes into both names, so 3 gives mm.model.mlp.3.weight in slot
                     // mm_3_w.
                     r.mat(p + ".weight", "mm_" + std::to_string(i) + "_w");
                     r.vec(p + ".bias", "mm_" + std::to_string(i) + "_b");
                 }
                 return r.done();
             }),
        desc("tarn4", nullptr,
             [](const projector_dims & d) {
                 vision_rows r(d);
                 r.mat("mm.model.fc.weight", "mm_model_proj_w").mat("mm.model.mlp.1.weight", "mm_model_mlp_1_w");
                 return r.mat("mm.model.mlp.2.weight", "mm_model_mlp_2_w").done();
             }),
        mm12("lfm2", nullptr, false),
        desc(
            "lfm3vl",
            [](projector_file & f, const projector_dims &) {
                f.set_str("clip.vision.image_resize_algo", "bilinear");
                // The merge size of 2 fixes the input width of the first projector matrix below: 2
                // by 2 patches make 4 times E, or 64 values for an encoder width of 16. Changing
                // one means changing the other.
                f.set_u32("clip.vision.spatial_merge_size", 2);
                f.set_u32("clip.vision.attention.head_count_kv", 2);
                pixels(f);
            },
            [](const projector_dims & d) {
                vision_rows r(d);
                // the layer check, not the request, refuses a layer without its attention output
                for (uint32_t il = 0; il < d.n_layer; ++il) {
                    // Replaces any entry of this name left by the common layers, so it must come
                    // after the builder is made. The matrix is square, E by E, which mat cannot
                    // express because it always ends in D.
                    r.add("v.blk." + std::to_string(il) + ".attn_out.weight", d.wtype, {r.E, r.E}, "", false);
                }
                // the encoder normalises the patch rows before its first layer
                r.vec("v.embedding_norm.weight", "embedding_norm_w");
                input_norm(r, true);
                // the merger takes 2x2 blocks of patch rows to the output width
                r.add("mm.0.weight", d.wtype, {4 * r.E, r.D}, "mm_0_w", true);
                // From the first matrix on, everything has the output width: this bias, the square
                // D by D matrix and its bias. That is why add is used instead of mm and merger,
                // whose shapes are based on E.
                r.add("mm.0.bias", NABLA_TYPE_F32, {r.D}, "mm_0_b", true);
                r.add("mm.2.weight", d.wtype, {r.D, r.D}, "mm_1_w", true);
                return r.add("mm.2.bias", NABLA_TYPE_F32, {r.D}, "mm_1_b", true).done();
            }),
        mm12("d1omni_v", nullptr, false),
        mm12("kimivl", nullptr, true),
        mm12("paddleocr", pixels_only, true),
        pixtral_like("lightonocr", false),
        desc("cogvlm", nullptr,
             [](const projector_dims & d) {
                 vision_rows r(d);
                 r.mat("mm.model.fc.weight", "mm_model_proj_w");
                 r.vec("mm.post_fc_norm.weight", "named").vec("mm.post_fc_norm.bias", "named");
                 // Weights only, and kept as "named" instead of in the mm_ffn slots that the glm
                 // factory gives these same tensor names.
                 r.mat("mm.up.weight", "named").mat("mm.gate.weight", "named").mat("mm.down.weight", "named");
                 return r.vec("v.boi", "boi").vec("v.eoi", "eoi").done();
             }),
        desc(
            "cohere2v",
            [](projector_file & f, const projector_dims &) {
                f.set_u32("clip.vision.projector.scale_factor", 2);
                f.set_u32("clip.vision.preproc_max_tiles", 4);
            },
            [](const projector_dims & d) {
                vision_rows r(d);
                return r.mm(1, "mm_1_w", "mm_1_b").mm(2, "mm_2_w", "mm_2_b").done();
            }),
        desc("janus_pro", nullptr,
             [](const projector_dims & d) {
                 vision_rows r(d);
                 return r.mm(0, "mm_0_w", "mm_0_b").mm(1, "mm_1_w", "mm_1_b").done();
             }),
        dots("dots_ocr", scale2_pixels),
        dots("dots3note_v",
             [](projector_file & f, const projector_dims &) {
                 f.set_u32("clip.vision.spatial_merge_size", 2);
                 f.set_u32("clip.vision.expert_used_count", 2);
                 pixels(f);
             }),
        sam("deepseekocr", sam_keys(false)),
        sam("deepseekocr2", sam_keys(true)),
        deepseek4("deepseek4v", true),
        deepseek4("deepseek41v", false),
        glm("glm4v", merge2),
        glm("glm5v", [](projector_file & f, const projector_dims &) { f.set_f32("clip.vision.swiglu_limit", 7.0f); }),
        desc(
            "youtuvl",
            [](projector_file & f, const projector_dims &) {
                f.set_u32("clip.vision.window_size", 8);
                f.set_arr_i32("clip.vision.wa_layer_indexes", {1});
            },
            [](const projector_dims & d) {
                vision_rows r(d);
                // Takes only the weight of the input norm, so the input_norm helper, which adds
                // the bias as well, does not fit.
                r.vec("mm.input_norm.weight", "mm_input_norm_w");
                return merger(r).done();
            }),
        desc("yasa2", nullptr,
             [](const projector_dims & d) {
                 vision_rows r(d, true);
                 for (const char * n : {"v.patch_ln.weight", "v.patch_ln.bias", "v.backbone_ln.weight",
                                        "v.backbone_ln.bias", "v.vision_pos_embed"}) {
                     r.vec(n, "named", false);
                 }
                 // The false applies to the biases alone; both projector weights are still
                 // required, unlike the stage tensors below.
                 r.mm(0, "mm_0_w", "mm_0_b", false).mm(2, "mm_2_w", "mm_2_b", false);
                 // stage 0: two blocks and no down-sampling; stage 1: down-sampling and one block
                 for (const char * s : {"0.blk.0", "0.blk.1", "1.blk.0"}) {
                     // Three blocks of five parts, each with weight and bias, make 30 tensors. The
                     // down-sampling pairs after them add four more, for stage 1 only.
                     for (const char * p : {"dw", "ln", "pw1", "grn", "pw2"}) {
                         const std::string n = std::string("v.stage.") + s + "." + p;
                         r.vec(n + ".weight", "", false).vec(n + ".bias", "", false);
                     }
                 }
                 for (const char * p : {"down.ln", "down.conv"}) {
                     const std::string n = std::string("v.stage.1.") + p;
                     r.vec(n + ".weight", "", false).vec(n + ".bias", "", false);
                 }
                 return r.done();
             }),
        mm12("kimik25", nullptr, true),
        kimik3("kimik3"),
        kimik3("kimik31"),
        nemotron("nemotron_v2_vl", nullptr),
        nemotron("nemotron_omni", scale2_pixels),
        desc("hunyuanvl", merge2,
             [](const projector_dims & d) {
                 vision_rows r(d);
                 // The position table stays in the file but gives up its slot, so no description
                 // of this type claims position_embeddings. hy_v4_flash does the same.
                 merger(r).unslot("v.position_embd.weight");
                 r.mat("mm.model.fc.weight", "mm_model_proj_w").vec("mm.model.fc.bias", "mm_model_proj_b");
                 r.vec("mm.pre_norm.weight", "mm_pre_norm_w").vec("mm.post_norm.weight", "mm_post_norm_w");
                 r.vec("mm.image_begin", "named").vec("mm.image_end", "named");
                 return r.vec("v.image_newline", "image_newline")
                     .vec("v.view_seperator", "view_seperator", false)
                     .done();
             }),
        desc("inkling2v", merge2,
             [](const projector_dims & d) {
                 vision_rows r(d);
                 const int64_t side = d.image_size / d.patch_size;
                 r.vec("v.class_embd", "class_embedding");
                 // Describes the prelude's position table again with the same shape, now as
                 // required. The loop below relies on this, as it passes over optional entries.
                 r.add("v.position_embd.weight", NABLA_TYPE_F32, {r.E, side * side}, "position_embeddings", true);
                 r.vec("v.pre_ln.weight", "pre_ln_w").vec("v.pre_ln.bias", "pre_ln_b");
                 for (projector_tensor_desc & x : r.t) {
                     // The rfind call with position 0 is a test for the prefix, so it catches both
                     // the weight and the bias of the pre-norm. Four entries match in all, and
                     // they share one message whichever of them is absent.
                     if (x.required && (x.name == "v.class_embd" || x.name == "v.position_embd.weight" ||
                                        x.name.rfind("v.pre_ln.", 0) == 0)) {
                         x.absent_error = "load_tensors: missing class_embd, position_embd or pre_ln";
                     }
                 }
                 // Added after the loop and matching none of its names, so it keeps the default
                 // error for an absent tensor.
                 r.vec("v.class_position_embd.weight", "class_position_embedding");
                 return r.mm(1, "mm_1_w", "mm_1_b", false).mm(2, "mm_2_w", "mm_2_b", false).done();
             }),
        desc(
            "sensenova_u1",
            [](projector_file & f, const projector_dims &) {
                f.set_u32("clip.vision.spatial_merge_size", 2);
                pixels(f);
            },
            [](const projector_dims & d) {
                vision_rows r(d);
                // the merge is a 2x2 convolution from the encoder width to the projection width
                r.add("mm.0.weight", d.wtype, {2, 2, r.E, r.D}, "mm_0_w", true);
                // The bias has one value per output channel of the convolution, hence D rather
                // than the E that vec would give.
                return r.add("mm.0.bias", NABLA_TYPE_F32, {r.D}, "mm_0_b", true).done();
            }),
        desc("muse-glimmer", nullptr,
             [](const projector_dims & d) {
                 vision_rows r(d);
                 // Three weights without biases, each in the slot of its own number. Here mm.2
                 // lands in mm_2_w, not in mm_1_w as it does in the merger layout.
                 r.mat("mm.0.weight", "mm_0_w").mat("mm.1.weight", "mm_1_w");
                 return r.mat("mm.2.weight", "mm_2_w").done();
             }),
        desc("hy_v4_flash", merge2,
             [](const projector_dims & d) {
                 vision_rows r(d);
                 merger(r).unslot("v.position_embd.weight");
                 return r.vec("mm.pre_norm.weight", "mm_pre_norm_w").vec("v.image_newline", "image_newline").done();
             }),
        desc(
            "exaone4_5",
            [](projector_file & f, const projector_dims &) {
                pixels(f);
                f.set_u32("clip.vision.attention.head_count_kv", 2);
            },
            [](const projector_dims & d) {
                vision_rows r(d);
                return merger(r).done();
            }),
        minicpm("minicpmv4_6", false),
        minicpm("minicpmv4_7", true),
        minicpm("minicpm_ocr_1_0", false),
        desc(
            "mimovl",
            [](projector_file & f, const projector_dims & d) {
                f.set_u32("clip.vision.attention.head_count_kv", 2);
                f.set_u32("clip.vision.window_size", 8);
                // One mode per layer, so the array follows the layer count: two layers give {1,
                // 1}. The round brackets matter, since braces would make a list of two values, the
                // layer count and 1.
                f.set_arr_i32("clip.vision.wa_pattern_mode", std::vector<int32_t>(d.n_layer, 1));
                pixels(f);
            },
            [](const projector_dims & d) {
                vision_rows r(d);
                r.mm(0, "mm_0_w", "mm_0_b", false);
                // Written out instead of calling merger because both biases are optional here,
                // while merger requires them.
                return r.mat("mm.2.weight", "mm_1_w").vec("mm.2.bias", "mm_1_b", false).done();
            }),
        desc(
            "magevl",
            [](projector_file & f, const projector_dims &) {
                // one head as wide as the encoder: the rope table holds n_embd values
                f.set_u32("clip.vision.attention.head_count", 1);
                f.set_u32("clip.vision.spatial_merge_size", 2);
                pixels(f);
            },
            [](const projector_dims & d) {
                vision_rows r(d);
                r.vec("v.rope_freqs.weight", "named");
                return merger(r).done();
            }),
        desc("minimax_m3", nullptr,
             [](const projector_dims & d) {
                 vision_rows r(d);
                 r.mm(1, "mm_1_w", "mm_1_b").mm(2, "mm_2_w", "mm_2_b");
                 r.mat("mm.merger.fc1.weight", "named").vec("mm.merger.fc1.bias", "named");
                 return r.mat("mm.merger.fc2.weight", "named").vec("mm.merger.fc2.bias", "named").done();
             }),
        desc(
            "granite4_vision",
            [](projector_file & f, const projector_dims &) {
                // Both arrays have one entry for each of the two projector blocks described below,
                // so the arrays and the loop bound have to change together.
                f.set_arr_i32("clip.vision.feature_layer", {0, 1});
                f.set_arr_i32("clip.vision.projector.spatial_offsets", {0, 1});
                f.set_u32("clip.vision.projector.query_side", 2);
                f.set_u32("clip.vision.projector.window_side", 4);
            },
            [](const projector_dims & d) {
                vision_rows r(d);
                r.vec("v.image_newline", "image_newline");
                for (int g = 0; g < 2; ++g) {
                    const std::string p = "v.proj_blk." + std::to_string(g) + ".";
                    // These two have no ".weight" ending and no bias. With the 16 parts below,
                    // each a weight and a bias, a block comes to 34 tensors and the two blocks to
                    // 68.
                    r.mat(p + "img_pos", "").mat(p + "query", "");
                    for (const char * part :
                         {"linear", "norm", "post_norm", "self_attn_q", "self_attn_k", "self_attn_v", "self_attn_out",
                          "self_attn_norm", "cross_attn_q", "cross_attn_k", "cross_attn_v", "cross_attn_out",
                          "cross_attn_norm", "ffn_up", "ffn_down", "ffn_norm"}) {
                        r.mat(p + part + ".weight", "").vec(p + part + ".bias", "");
                    }
                }
                return r.done();
            }),
    };
}

}   // namespace tarn_test
