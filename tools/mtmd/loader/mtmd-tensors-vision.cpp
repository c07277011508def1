// The tensors of each vision projector type beyond the common prelude and layer loop: their
// requests, their slots, the sub-records a few types build and the shape checks of a few more.
#include "mtmd-load-tensors.h"
#include "base/mtmd-log.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// Turns a vision projector type into a series of tensor requests and files the answers in the
// model. The entry point wraps the tensor loader and the model in a small helper, then switches on
// the type: short cases make their requests inline, longer ones call a function. Tensors with a
// field of their own go into it, and the others go into a map keyed by file name. Some cases read
// model fields such as the layers, the patch embedding or the position table, so those must be
// filled before the call. A failed check throws, and a type not handled here gives false.
const char * const LOAD_FUNC = "load_tensors";

// Slots are written before most checks run, so a model can be partly filled when this throws.
[[noreturn]] void refuse(const std::string & message) { throw std::runtime_error(message); }

// Requests of one branch: `get` for a tensor with a role slot, `own` for a tensor kept under its
// file name.
struct vision_branch {
    // Both members are references, so the loader and the model must outlive the helper. The
    // methods can be const and still change the model, because constness does not reach through a
    // reference.
    mtmd_tensor_loader & tl;
    mtmd_model & model;

    // With required set to false a tensor that is not in the file comes back as null. Callers use
    // that to detect variants and to find the end of a series of blocks.
    nabla_tensor * get(const std::string & name, bool required = true) const {
        return tl.request_tensor(name, required);
    }
    // A missing optional tensor leaves no entry in the map, so whoever reads named_tensors must
    // allow for the name not being there.
    nabla_tensor * own(const std::string & name, bool required = true) const {
        return keep(name, tl.request_tensor(name, required));
    }
    // The condition is passed on to the loader instead of being tested here. A null result again
    // leaves the map as it was.
    nabla_tensor * own_if(bool cond, const std::string & name, bool required) const {
        return keep(name, tl.request_tensor_if(cond, name, required));
    }
    // Separate from own so that a tensor loaded earlier can be filed under its name without a
    // second request, as load_yasa2 does. It hands the pointer back so that a caller can also put
    // it in a slot, as load_minicpm does.
    nabla_tensor * keep(const std::string & name, nabla_tensor * t) const {
        if (t != nullptr) {
            model.named_tensors[name] = t;
        }
        return t;
    }
    // "mm.<i>.weight" and "mm.<i>.bias" into a pair of slots.
    void mm_pair(int i, nabla_tensor *& w, nabla_tensor *& b, bool bias_required = true) const {
        // The weight is required for every caller; only the bias can be made optional. The slots
        // are references to pointers, so a missing optional bias sets its slot to null.
        w = get(mtmd_string_format("mm.%d.weight", i));
        b = get(mtmd_string_format("mm.%d.bias", i), bias_required);
    }
    // One flag covers both tensors, but they are requested separately. With false, a file may
    // supply the weight without the bias.
    void input_norm(bool required) const {
        model.mm_input_norm_w = get("mm.input_norm.weight", required);
        model.mm_input_norm_b = get("mm.input_norm.bias", required);
    }
};

void load_inkling(const vision_branch & br) {
    mtmd_model & m = br.model;
    const int32_t n_level = m.hparams.n_layer;
    // One level at a time: a count the file cannot hold fails at its first missing tensor.
    for (int32_t i = 0; i < n_level; ++i) {
        mtmd_hmlp_level level;
        level.linear_w = br.get(mtmd_string_format("v.hmlp.%d.linear.weight", i));
        // The last level has no norm of its own: with n_level = 4 the file gives norms for levels
        // 0, 1 and 2, and the final norm after the loop closes level 3. On the last level norm_w
        // is not assigned here.
        if (i + 1 < n_level) {
            level.norm_w = br.get(mtmd_string_format("v.hmlp.%d.norm.weight", i));
        }
        m.hmlp_levels.push_back(level);
    }
    m.hmlp_final_norm_w = br.get("v.hmlp.final_norm.weight");
}

void load_mlp(const vision_branch & br) {
    mtmd_model & m = br.model;
    br.mm_pair(0, m.mm_0_w, m.mm_0_b);
    // the normed variant is told apart by its fourth linear layer
    m.mm_3_w = br.get("mm.3.weight", m.proj_type == PROJECTOR_TYPE_MLP_NORM);
    // For a model already marked as normed the request above is required, so null cannot get here.
    // For a plain one, null means the two-layer form.
    if (m.mm_3_w != nullptr) {
        // A file marked as plain MLP but holding mm.3.weight becomes the normed type from here on,
        // so later code that reads proj_type sees the layout that was loaded.
        m.proj_type = PROJECTOR_TYPE_MLP_NORM;
        br.mm_pair(1, m.mm_1_w, m.mm_1_b);
        m.mm_3_b = br.get("mm.3.bias");
        br.mm_pair(4, m.mm_4_w, m.mm_4_b);
    } else {
        br.mm_pair(2, m.mm_2_w, m.mm_2_b);
    }
    m.image_newline = br.get("v.image_newline", false);
}

void load_ldp(const vision_branch & br) {
    mtmd_model & m = br.model;
    m.mm_model_mlp_1_w = br.get("mm.model.mlp.1.weight");
    m.mm_model_mlp_1_b = br.get("mm.model.mlp.1.bias");
    m.mm_model_mlp_3_w = br.get("mm.model.mlp.3.weight");
    m.mm_model_mlp_3_b = br.get("mm.model.mlp.3.bias");
    // The outer index is the sub-block number in the file, so the order of the rows matters. Rows
    // 0 and 2 have the same shape, row 1 holds two fully connected layers. That makes 3 + 4 + 3 =
    // 10 names per block.
    static const std::vector<std::vector<const char *>> parts = {
        {"0.weight", "1.weight", "1.bias"},
        {"fc1.weight", "fc1.bias", "fc2.weight", "fc2.bias"},
        {"0.weight", "1.weight", "1.bias"},
    };
    // Blocks are numbered from 1 in the file, sub-blocks from 0. For example b = 1, sub = 1 and
    // "fc1.weight" give mm.model.mb_block.1.block.1.fc1.weight.
    for (int b = 1; b <= 2; ++b) {
        for (size_t sub = 0; sub < parts.size(); ++sub) {
            for (const char * part : parts[sub]) {
                br.own(mtmd_string_format("mm.model.mb_block.%d.block.%d.%s", b, (int) sub, part));
            }
        }
    }
}

void load_resampler(const vision_branch & br) {
    mtmd_model & m = br.model;
    // Tensors here are split between slots and the name map. The projection and the query norm
    // have slots; the position table, the query, the kv weight, the attention tensors and the
    // other two norms must be looked up by file name.
    br.own("resampler.pos_embed_k");
    br.own("resampler.query");
    m.mm_model_proj_w = br.get("resampler.proj.weight");
    br.own("resampler.kv.weight");
    const auto attn = [](const char * a, const char * b) { return mtmd_string_format("resampler.attn.%s.%s", a, b); };
    for (const char * suffix : {"weight", "bias"}) {
        for (const char * part : {"q", "k", "v"}) {
            br.own(attn(part, suffix));
        }
    }
    br.own(attn("out", "weight"));
    br.own(attn("out", "bias"));
    const auto ln = [](const char * a, const char * b) { return mtmd_string_format("resampler.ln_%s.%s", a, b); };
    // The query norm uses the same slots that load_adapter fills from its norm1 tensors, so the
    // meaning of these fields depends on the projector type.
    m.mm_model_ln_q_w = br.get(ln("q", "weight"));
    m.mm_model_ln_q_b = br.get(ln("q", "bias"));
    for (const char * part : {"kv", "post"}) {
        br.own(ln(part, "weight"));
        br.own(ln(part, "bias"));
    }
}

void load_adapter(const vision_branch & br) {
    mtmd_model & m = br.model;
    br.own("adapter.conv.weight");
    br.own("adapter.conv.bias");
    // The slot numbers follow no numbers in the file: slot 0 takes the linear layer, 1 the
    // widening one, 2 the gate and 3 the narrowing one. The graph for this type must read them in
    // those roles.
    m.mm_model_mlp_0_w = br.get("adapter.linear.linear.weight");
    m.mm_model_ln_q_w = br.get("adapter.linear.norm1.weight");
    m.mm_model_ln_q_b = br.get("adapter.linear.norm1.bias");
    m.mm_model_mlp_1_w = br.get("adapter.linear.dense_h_to_4h.weight");
    m.mm_model_mlp_2_w = br.get("adapter.linear.gate.weight");
    m.mm_model_mlp_3_w = br.get("adapter.linear.dense_4h_to_h.weight");
    m.boi = br.get("adapter.boi");
    m.eoi = br.get("adapter.eoi");
}

// The mobilenet blocks of four stages; a block with neither a convolution part nor an attention
// query ends its stage.
void load_gemma3nv(const vision_branch & br) {
    mtmd_model & m = br.model;
    // These names are optional and have no slots. One that the file lacks is simply not in the
    // map, and no error is raised here.
    for (const char * name : {"v.conv_stem.conv.weight", "v.conv_stem.conv.bias", "v.conv_stem.bn.weight",
                              "v.msfa.ffn.pw_exp.conv.weight", "v.msfa.ffn.pw_exp.bn.weight",
                              "v.msfa.ffn.pw_proj.conv.weight", "v.msfa.ffn.pw_proj.bn.weight", "v.msfa.norm.weight"}) {
        br.own(name, false);
    }
    for (int s = 0; s < 4; ++s) {
        // Counted per stage, because mobilenet_blocks is one flat list shared by all four stages
        // and its size alone does not tell whether this stage added anything.
        size_t n_blocks = 0;
        // Block numbers start again at 0 in each stage, and the names carry both: v.blk.2.0 is the
        // first block of the third stage. The loop has no bound of its own and relies on the break
        // below.
        for (int b = 0;; ++b) {
            const auto name = [&](const char * part) { return mtmd_string_format("v.blk.%d.%d.%s", s, b, part); };
            const auto opt = [&](const char * part) { return br.get(name(part), false); };
            mtmd_mobilenet_block blk;
            bool conv = false;
            blk.s_conv_exp_w = opt("conv_exp.weight");
            // A conv_exp weight selects the first block form. The names of the second form are
            // tried only when it is missing, so a block is never filled with both.
            if (blk.s_conv_exp_w != nullptr) {
                blk.s_bn1_w = opt("bn1.weight");
                blk.s_conv_pwl_w = opt("conv_pwl.weight");
                blk.s_bn2_w = opt("bn2.weight");
                conv = true;
            } else {
                blk.dw_start_w = opt("dw_start.conv.weight");
                blk.pw_exp_w = opt("pw_exp.conv.weight");
                // Either convolution is enough to recognise this form, since a block may lack one
                // of them. Each norm is requested only after its own convolution was found, so a
                // norm slot is not filled without the convolution it follows.
                if (blk.dw_start_w != nullptr || blk.pw_exp_w != nullptr) {
                    if (blk.dw_start_w != nullptr) {
                        blk.dw_start_bn_w = opt("dw_start.bn.weight");
                    }
                    if (blk.pw_exp_w != nullptr) {
                        blk.pw_exp_bn_w = opt("pw_exp.bn.weight");
                    }
                    blk.dw_mid_w = opt("dw_mid.conv.weight");
                    if (blk.dw_mid_w != nullptr) {
                        blk.dw_mid_bn_w = opt("dw_mid.bn.weight");
                    }
                    blk.pw_proj_w = opt("pw_proj.conv.weight");
                    if (blk.pw_proj_w != nullptr) {
                        blk.pw_proj_bn_w = opt("pw_proj.bn.weight");
                    }
                    blk.layer_scale_w = opt("layer_scale.gamma");
                    conv = true;
                }
            }
            // Asked for whether or not a convolution part was found, so one block may hold both
            // kinds.
            blk.attn_q_w = opt("attn.query.proj.weight");
            if (blk.attn_q_w != nullptr) {
                blk.attn_k_w = opt("attn.key.proj.weight");
                blk.attn_v_w = opt("attn.value.proj.weight");
                blk.attn_o_w = opt("attn.output.proj.weight");
                blk.attn_k_dw_w = opt("attn.key.down_conv.weight");
                blk.attn_k_norm_w = opt("attn.key.norm.weight");
                blk.attn_v_dw_w = opt("attn.value.down_conv.weight");
                blk.attn_v_norm_w = opt("attn.value.norm.weight");
                blk.attn_norm_w = opt("norm.weight");
                // a name found once is never asked for again
                if (blk.layer_scale_w == nullptr) {
                    // Reached for an attention-only block, for one of the conv_exp form, which
                    // does not ask for the scale, and for a block whose earlier request found
                    // nothing.
                    blk.layer_scale_w = opt("layer_scale.gamma");
                }
            }
            // The empty record is dropped, not pushed. A gap in the numbering therefore ends the
            // stage, and blocks after the gap are not read.
            if (!conv && blk.attn_q_w == nullptr) {
                break;
            }
            m.mobilenet_blocks.push_back(blk);
            ++n_blocks;
        }
        // A stage without blocks records no end. stage_ends holds inclusive indices into the flat
        // list: stages of 3 and 5 blocks give 2 and 7. If a stage is empty, positions in
        // stage_ends no longer match stage numbers.
        if (n_blocks > 0) {
            const size_t last = m.mobilenet_blocks.size() - 1;
            m.stage_ends.push_back((int32_t) last);
            MTMD_LOG_INFO("%s: Stage %d ended at global block index %zu\n", LOAD_FUNC, s, last);
        }
    }
    m.mm_input_proj_w = br.get("mm.input_projection.weight");
    m.mm_soft_emb_norm_w = br.get("mm.soft_emb_norm.weight");
}

// Stages in order until one has neither a down-sampling convolution nor a block.
void load_yasa2(const vision_branch & br) {
    mtmd_model & m = br.model;
    // The patch embedding must already be in its slots when this runs. It is only filed a second
    // time under its file name, and keep skips a bias that is null.
    br.keep("v.patch_embd.weight", m.patch_embeddings_0);
    br.keep("v.patch_embd.bias", m.patch_bias);
    for (const char * name :
         {"v.patch_ln.weight", "v.patch_ln.bias", "v.backbone_ln.weight", "v.backbone_ln.bias", "v.vision_pos_embed"}) {
        br.own(name, false);
    }
    m.mm_0_w = br.get("mm.0.weight");
    m.mm_0_b = br.get("mm.0.bias", false);
    m.mm_2_w = br.get("mm.2.weight");
    m.mm_2_b = br.get("mm.2.bias", false);
    // Emptied first, so that the stages pushed below are the whole list and an index into it
    // equals the stage number in the file.
    m.convnext_stages.clear();
    for (int s = 0;; ++s) {
        const auto name = [&](const char * part) { return mtmd_string_format("v.stage.%d.%s", s, part); };
        mtmd_convnext_stage stage;
        // The four down-sampling tensors are optional, so a stage may consist of blocks alone. The
        // test at the end of the loop tells such a stage from one that does not exist.
        stage.down_ln_w = br.get(name("down.ln.weight"), false);
        stage.down_ln_b = br.get(name("down.ln.bias"), false);
        stage.down_conv_w = br.get(name("down.conv.weight"), false);
        stage.down_conv_b = br.get(name("down.conv.bias"), false);
        for (int b = 0;; ++b) {
            const auto part = [&](const char * p, const char * suffix) {
                return br.get(mtmd_string_format("v.stage.%d.blk.%d.%s.%s", s, b, p, suffix), false);
            };
            mtmd_convnext_block blk;
            blk.dw_w = part("dw", "weight");
            // The dw weight alone decides whether a block exists. The other parts are optional, so
            // a block that lacks some of them is kept with null in those slots.
            if (blk.dw_w == nullptr) {
                break;
            }
            blk.dw_b = part("dw", "bias");
            blk.ln_w = part("ln", "weight");
            blk.ln_b = part("ln", "bias");
            blk.pw1_w = part("pw1", "weight");
            blk.pw1_b = part("pw1", "bias");
            blk.grn_w = part("grn", "weight");
            blk.grn_b = part("grn", "bias");
            blk.pw2_w = part("pw2", "weight");
            blk.pw2_b = part("pw2", "bias");
            stage.blocks.push_back(blk);
        }
        // A down-sampling norm by itself does not keep a stage: without the convolution and
        // without blocks it is dropped and the search ends.
        if (stage.down_conv_w == nullptr && stage.blocks.empty()) {
            break;
        }
        m.convnext_stages.push_back(std::move(stage));
    }
}

void load_sam(const vision_branch & br) {
    mtmd_model & m = br.model;
    br.own("v.sam.pos_embd.weight");
    br.own("v.sam.patch_embd.weight");
    br.own("v.sam.patch_embd.bias");
    // The count is copied from the hyperparameters, not taken from the file. With zero the loop
    // does not run, and the tensors after it are still requested.
    m.n_sam_layers = m.hparams.sam_n_layer;
    // One layer at a time: a count the file cannot hold fails at its first missing tensor.
    for (int32_t i = 0; i < m.n_sam_layers; ++i) {
        const auto name = [&](const char * part, const char * suffix) {
            return mtmd_string_format("v.sam.blk.%d.%s.%s", i, part, suffix);
        };
        mtmd_layer layer;
        // Query, key and value come as one joined tensor here, so the q, k and v slots of the
        // layer are not filled by this function.
        layer.qkv_w = br.get(name("attn.qkv", "weight"));
        layer.qkv_b = br.get(name("attn.qkv", "bias"));
        layer.o_w = br.get(name("attn.out", "weight"));
        layer.o_b = br.get(name("attn.out", "bias"));
        // pre_ln goes to ln_1 and post_ln to ln_2, the slots that load_granite4_vision uses for
        // its self-attention and feed-forward norms.
        layer.ln_1_w = br.get(name("pre_ln", "weight"));
        layer.ln_1_b = br.get(name("pre_ln", "bias"));
        layer.ln_2_w = br.get(name("post_ln", "weight"));
        layer.ln_2_b = br.get(name("post_ln", "bias"));
        // In this pair the trailing h and w match pos_h and pos_w in the file. Both are weights,
        // unlike the _w and _b pairs around them, where b is a bias.
        layer.rel_pos_h = br.get(name("attn.pos_h", "weight"));
        layer.rel_pos_w = br.get(name("attn.pos_w", "weight"));
        layer.ff_up_w = br.get(name("mlp.lin1", "weight"));
        layer.ff_up_b = br.get(name("mlp.lin1", "bias"));
        layer.ff_down_w = br.get(name("mlp.lin2", "weight"));
        layer.ff_down_b = br.get(name("mlp.lin2", "bias"));
        m.sam_layers.push_back(layer);
    }
    for (const char * name : {"v.sam.neck.0.weight", "v.sam.neck.1.bias", "v.sam.neck.1.weight", "v.sam.neck.2.weight",
                              "v.sam.neck.3.bias", "v.sam.neck.3.weight", "v.sam.net_2.weight", "v.sam.net_3.weight"}) {
        br.own(name);
    }
    // The newline row may be missing and is then null, while the view separator is required.
    m.image_newline = br.get("v.image_newline", false);
    m.view_seperator = br.get("v.view_seperator");
    m.mm_fc_w = br.get("mm.model.fc.weight");
    m.mm_fc_b = br.get("mm.model.fc.bias");
    // Either table, both or neither may be in the file. Code that needs one has to look in
    // named_tensors to see which was found.
    br.own("v.resample_query_768.weight", false);
    br.own("v.resample_query_1024.weight", false);
}

// Every lfm3vl layer is a convolution block or an attention block, never both or neither.
void check_lfm3vl_layers(const mtmd_model & m) {
    for (size_t il = 0; il < m.layers.size(); ++il) {
        const mtmd_layer & l = m.layers[il];
        // One tensor marks a convolution block, but an attention block needs all four weights. A
        // layer with q, k and v but no output weight, and no convolution, therefore counts as
        // neither and is refused.
        const bool conv = l.conv2d_in_proj != nullptr;
        const bool attn = l.q_w != nullptr && l.k_w != nullptr && l.v_w != nullptr && l.o_w != nullptr;
        // Equality catches both bad cases at once: true and true is a layer of both kinds, false
        // and false a layer of no kind.
        if (conv == attn) {
            refuse(mtmd_string_format(
                "%s: lfm3vl layer %zu is neither a complete conv nor a complete attention block\n", LOAD_FUNC, il));
        }
    }
}

bool is_position_table(const mtmd_model & m) {
    // The null test comes first, so a missing table is reported by the same error as one of the
    // wrong type or shape. The width must equal n_embd, but the number of rows is left open.
    const nabla_tensor * t = m.position_embeddings;
    return t != nullptr && t->type == NABLA_TYPE_F32 && nabla_is_matrix(t) && t->ne[0] == m.hparams.n_embd;
}

// The rope table of magevl holds one f32 value per element of a head, whose width is a multiple of 32.
bool magevl_shapes_match(const mtmd_hparams & hp, const nabla_tensor * rope) {
    // The tests run in this order so that n_head is known to be at least 1 before anything is
    // divided by it. The remainder test refuses an embedding that does not split evenly over the
    // heads.
    if (hp.n_head < 1 || hp.n_embd / hp.n_head < 1 || hp.n_embd % hp.n_head != 0) {
        return false;
    }
    const int64_t head_dim = hp.n_embd / hp.n_head;
    // For n_embd = 1024 and 16 heads the head width is 64, a multiple of 32, so the table needs
    // exactly 64 elements. With n_embd = 1152 the width is 72 and the model is refused.
    return head_dim % 32 == 0 && rope->type == NABLA_TYPE_F32 && nabla_nelements(rope) == head_dim;
}

void load_minicpm(const vision_branch & br) {
    mtmd_model & m = br.model;
    // The merger inside the encoder belongs to models with n_merge 4. For other values the same
    // names still go through own_if, but with a false condition.
    const bool merger = m.hparams.n_merge == 4;
    const auto vm = [&](const char * part, const char * suffix, bool required) {
        br.own_if(merger, mtmd_string_format("v.vit_merger.%s.%s", part, suffix), required);
    };
    vm("ln1", "weight", true);
    vm("ln1", "bias", true);
    // The attention weights are required and their biases optional, both only under the merger
    // condition. The norms above and below need both weight and bias.
    for (const char * part : {"attn_q", "attn_k", "attn_v", "attn_out"}) {
        vm(part, "weight", true);
        vm(part, "bias", false);
    }
    vm("ds_ln", "weight", true);
    vm("ds_ln", "bias", true);
    vm("ds_ffn_up", "weight", true);
    vm("ds_ffn_up", "bias", false);
    vm("ds_ffn_down", "weight", true);
    vm("ds_ffn_down", "bias", false);
    m.mm_input_norm_w = br.get("mm.input_norm.weight");
    m.mm_input_norm_b = br.get("mm.input_norm.bias", false);
    m.mm_ffn_up_w = br.get("mm.up.weight");
    m.mm_ffn_up_b = br.get("mm.up.bias", false);
    m.mm_ffn_down_w = br.get("mm.down.weight");
    m.mm_ffn_down_b = br.get("mm.down.bias", false);
    // the separator rows the builder appends after the merged tokens
    m.tok_embd_sep = br.own("v.tok_embd_sep", m.proj_type == PROJECTOR_TYPE_MINICPMV4_7);
}

void load_granite4_vision(const vision_branch & br) {
    mtmd_model & m = br.model;
    m.image_newline = br.get("v.image_newline");
    // There is one projector block for each feature layer taken from the encoder, so four feature
    // layers mean v.proj_blk.0 to v.proj_blk.3. An empty list loads only the newline row.
    const size_t n_blocks = m.hparams.feature_layers.size();
    for (size_t g = 0; g < n_blocks; ++g) {
        // Narrowed to int because the names are built with %d, which does not accept a size_t.
        const int gi = (int) g;
        const auto name = [&](const char * part) { return mtmd_string_format("v.proj_blk.%d.%s", gi, part); };
        // Both halves are required. The slots are passed by reference, so the same helper fills
        // fields of the block and of the layer inside it.
        const auto pair = [&](const char * part, nabla_tensor *& w, nabla_tensor *& b) {
            w = br.get(mtmd_string_format("v.proj_blk.%d.%s.weight", gi, part));
            b = br.get(mtmd_string_format("v.proj_blk.%d.%s.bias", gi, part));
        };
        mtmd_proj_block blk;
        blk.img_pos = br.get(name("img_pos"));
        blk.query = br.get(name("query"));
        pair("linear", blk.linear_w, blk.linear_b);
        pair("norm", blk.norm_w, blk.norm_b);
        pair("post_norm", blk.post_norm_w, blk.post_norm_b);
        // A block carries a single layer with self-attention, cross-attention and a feed-forward
        // part. ln_1 is the self-attention norm, ln_2 the feed-forward norm, and cross-attention
        // has its own cross_norm slots.
        mtmd_layer l;
        pair("self_attn_q", l.q_w, l.q_b);
        pair("self_attn_k", l.k_w, l.k_b);
        pair("self_attn_v", l.v_w, l.v_b);
        pair("self_attn_out", l.o_w, l.o_b);
        pair("self_attn_norm", l.ln_1_w, l.ln_1_b);
        pair("cross_attn_q", l.cross_q_w, l.cross_q_b);
        pair("cross_attn_k", l.cross_k_w, l.cross_k_b);
        pair("cross_attn_v", l.cross_v_w, l.cross_v_b);
        pair("cross_attn_out", l.cross_o_w, l.cross_o_b);
        pair("cross_attn_norm", l.cross_norm_w, l.cross_norm_b);
        pair("ffn_up", l.ff_up_w, l.ff_up_b);
        pair("ffn_down", l.ff_down_w, l.ff_down_b);
        pair("ffn_norm", l.ln_2_w, l.ln_2_b);
        blk.layers.push_back(l);
        m.proj_blocks.push_back(std::move(blk));
    }
}

}   // namespace

// True means the type was handled and its tensors requested. False comes back before any request
// was made, so the caller may then try another loader for the same model.
bool mtmd_load_vision_tensors(mtmd_tensor_loader & tl, mtmd_model & m) {
    const vision_branch br{tl, m};
    // A copy, because load_mlp can rewrite m.proj_type. The switch and the tests on type inside
    // shared cases go by the value at entry.
    const projector_type type = m.proj_type;
    // This type also occurs with another modality. It is turned away here, before load_inkling
    // would ask for vision tensors.
    if (type == PROJECTOR_TYPE_INKLING && m.modality != MTMD_MODALITY_VISION) {
        return false;
    }
    switch (type) {
        case PROJECTOR_TYPE_INKLING: load_inkling(br); return true;
        // Both types enter the same function, since the tensors in the file settle which of the
        // two layouts applies.
        case PROJECTOR_TYPE_MLP:
        case PROJECTOR_TYPE_MLP_NORM: load_mlp(br); return true;
        case PROJECTOR_TYPE_LDP: load_ldp(br); return true;
        case PROJECTOR_TYPE_LDPV2:
            m.mm_model_mlp_0_w = br.get("mm.model.mlp.0.weight");
            m.mm_model_mlp_0_b = br.get("mm.model.mlp.0.bias");
            m.mm_model_mlp_2_w = br.get("mm.model.mlp.2.weight");
            m.mm_model_mlp_2_b = br.get("mm.model.mlp.2.bias");
            br.own("mm.model.peg.0.weight");
            br.own("mm.model.peg.0.bias");
            return true;
        case PROJECTOR_TYPE_RESAMPLER: load_resampler(br); return true;
        case PROJECTOR_TYPE_ADAPTER: load_adapter(br); return true;
        case PROJECTOR_TYPE_QWEN2VL_MERGER:
        case PROJECTOR_TYPE_QWEN25VL_MERGER:
        case PROJECTOR_TYPE_EXAONE4_5:
        case PROJECTOR_TYPE_QWEN3VL_MERGER:
        case PROJECTOR_TYPE_YOUTUVL:
        case PROJECTOR_TYPE_LING3VL:
            // Only LING3VL needs both halves of the input norm, and YOUTUVL only the weight. For
            // the other types in this group no input norm is requested.
            if (type == PROJECTOR_TYPE_LING3VL) {
                br.input_norm(true);
            } else if (type == PROJECTOR_TYPE_YOUTUVL) {
                m.mm_input_norm_w = br.get("mm.input_norm.weight");
            }
            br.mm_pair(0, m.mm_0_w, m.mm_0_b);
            // The second linear layer has index 2 in the file but goes into slot 1. load_mlp puts
            // mm.2 into slot 2 instead, so a slot number cannot be read as a file index across
            // types.
            m.mm_1_w = br.get("mm.2.weight");
            m.mm_1_b = br.get("mm.2.bias");
            return true;
        case PROJECTOR_TYPE_STEP3VL:
            br.mm_pair(0, m.mm_0_w, m.mm_0_b, false);
            br.mm_pair(1, m.mm_1_w, m.mm_1_b, false);
            m.mm_model_proj_w = br.get("mm.model.fc.weight");
            return true;
        case PROJECTOR_TYPE_GEMMA3NV: load_gemma3nv(br); return true;
        case PROJECTOR_TYPE_GEMMA4V:
            m.mm_input_proj_w = br.get("mm.input_projection.weight");
            br.own("v.std_bias", false);
            br.own("v.std_scale", false);
            return true;
        case PROJECTOR_TYPE_GEMMA4UV:
            m.mm_input_proj_w = br.get("mm.input_projection.weight");
            // The three patch norms are numbered from 1 in the file and kept by name. All of them
            // need weight and bias.
            for (int i = 1; i <= 3; ++i) {
                br.own(mtmd_string_format("v.patch_norm.%d.weight", i));
                br.own(mtmd_string_format("v.patch_norm.%d.bias", i));
            }
            return true;
        case PROJECTOR_TYPE_PHI4:
            br.mm_pair(0, m.mm_0_w, m.mm_0_b);
            br.mm_pair(2, m.mm_2_w, m.mm_2_b);
            return true;
        case PROJECTOR_TYPE_IDEFICS3: m.mm_fc_w = br.get("mm.model.fc.weight"); return true;
        case PROJECTOR_TYPE_PIXTRAL:
        case PROJECTOR_TYPE_LIGHTONOCR:
            br.mm_pair(1, m.mm_1_w, m.mm_1_b, false);
            br.mm_pair(2, m.mm_2_w, m.mm_2_b, false);
            // The image break token is asked for only with PIXTRAL. The input norm and the patch
            // merger stay optional for both types, so null in those slots is normal.
            if (type == PROJECTOR_TYPE_PIXTRAL) {
                br.own("v.token_embd.img_break");
            }
            m.mm_input_norm_w = br.get("mm.input_norm.weight", false);
            m.mm_patch_merger_w = br.get("mm.patch_merger.weight", false);
            return true;
        case PROJECTOR_TYPE_INTERNVL:
            // File indices 0, 1 and 3 keep their numbers as slots. No tensor is requested for
            // index 2.
            m.mm_0_w = br.get("mm.model.mlp.0.weight");
            m.mm_0_b = br.get("mm.model.mlp.0.bias");
            m.mm_1_w = br.get("mm.model.mlp.1.weight");
            m.mm_1_b = br.get("mm.model.mlp.1.bias");
            m.mm_3_w = br.get("mm.model.mlp.3.weight");
            m.mm_3_b = br.get("mm.model.mlp.3.bias");
            return true;
        case PROJECTOR_TYPE_TARN4:
            m.mm_model_proj_w = br.get("mm.model.fc.weight");
            m.mm_model_mlp_1_w = br.get("mm.model.mlp.1.weight");
            m.mm_model_mlp_2_w = br.get("mm.model.mlp.2.weight");
            return true;
        case PROJECTOR_TYPE_LFM2:
        case PROJECTOR_TYPE_D1OMNI_V:
        case PROJECTOR_TYPE_KIMIVL:
        case PROJECTOR_TYPE_PADDLEOCR:
        case PROJECTOR_TYPE_KIMIK25:
            // The input norm may be missing for LFM2 and D1OMNI_V and is then null. For the other
            // three types it is required.
            br.input_norm(type != PROJECTOR_TYPE_LFM2 && type != PROJECTOR_TYPE_D1OMNI_V);
            br.mm_pair(1, m.mm_1_w, m.mm_1_b);
            br.mm_pair(2, m.mm_2_w, m.mm_2_b);
            return true;
        case PROJECTOR_TYPE_LFM3VL:
            br.input_norm(true);
            br.mm_pair(0, m.mm_0_w, m.mm_0_b);
            m.mm_1_w = br.get("mm.2.weight");
            m.mm_1_b = br.get("mm.2.bias");
            // Looks at m.layers, which must already be filled by the time this function is called.
            // Run on an empty list, the check would pass without testing anything.
            check_lfm3vl_layers(m);
            return true;
        case PROJECTOR_TYPE_COGVLM:
            m.mm_model_proj_w = br.get("mm.model.fc.weight");
            // These have no slots and are kept under their file names, unlike the projection and
            // the boi and eoi rows around them.
            for (const char * name : {"mm.post_fc_norm.weight", "mm.post_fc_norm.bias", "mm.up.weight",
                                      "mm.gate.weight", "mm.down.weight"}) {
                br.own(name);
            }
            m.boi = br.get("v.boi");
            m.eoi = br.get("v.eoi");
            return true;
        case PROJECTOR_TYPE_JANUS_PRO:
            br.mm_pair(0, m.mm_0_w, m.mm_0_b);
            br.mm_pair(1, m.mm_1_w, m.mm_1_b);
            return true;
        case PROJECTOR_TYPE_COHERE2V:
            br.mm_pair(1, m.mm_1_w, m.mm_1_b);
            br.mm_pair(2, m.mm_2_w, m.mm_2_b);
            return true;
        case PROJECTOR_TYPE_DOTS_OCR:
        case PROJECTOR_TYPE_DOTS3NOTE_V:
            br.mm_pair(0, m.mm_0_w, m.mm_0_b);
            br.mm_pair(2, m.mm_2_w, m.mm_2_b);
            br.input_norm(true);
            // the projector's own norm takes the place of the encoder's; both stay loaded
            m.post_ln_w = br.get("mm.post_norm.weight");
            return true;
        case PROJECTOR_TYPE_DEEPSEEKOCR:
        case PROJECTOR_TYPE_DEEPSEEKOCR2: load_sam(br); return true;
        case PROJECTOR_TYPE_DEEPSEEK4V:
        case PROJECTOR_TYPE_DEEPSEEK41V:
            br.mm_pair(1, m.mm_1_w, m.mm_1_b);
            br.mm_pair(2, m.mm_2_w, m.mm_2_b);
            m.image_newline = br.get("v.image_newline");
            m.img_start_embd = br.get("v.token_embd.img_start");
            m.img_end_embd = br.get("v.token_embd.img_end");
            // The padding row is requested for DEEPSEEK4V only, and has no slot of its own.
            if (type == PROJECTOR_TYPE_DEEPSEEK4V) {
                br.own("v.token_embd.img_pad");
            }
            return true;
        case PROJECTOR_TYPE_GLM4V:
        case PROJECTOR_TYPE_GLM5V:
            m.mm_fc_w = br.get("mm.model.fc.weight");
            m.mm_ffn_up_w = br.get("mm.up.weight");
            m.mm_ffn_up_b = br.get("mm.up.bias", false);
            m.mm_ffn_gate_w = br.get("mm.gate.weight");
            m.mm_ffn_gate_b = br.get("mm.gate.bias", false);
            m.mm_ffn_down_w = br.get("mm.down.weight");
            m.mm_ffn_down_b = br.get("mm.down.bias", false);
            m.mm_post_norm_w = br.get("mm.post_norm.weight");
            m.mm_post_norm_b = br.get("mm.post_norm.bias", false);
            m.mm_patch_merger_w = br.get("mm.patch_merger.weight");
            m.mm_patch_merger_b = br.get("mm.patch_merger.bias");
            return true;
        case PROJECTOR_TYPE_YASA2: load_yasa2(br); return true;
        case PROJECTOR_TYPE_KIMIK3:
        case PROJECTOR_TYPE_KIMIK31:
            m.mm_1_w = br.get("mm.1.weight");
            m.mm_2_w = br.get("mm.2.weight");
            m.mm_post_norm_w = br.get("mm.post_norm.weight");
            return true;
        case PROJECTOR_TYPE_NEMOTRON_V2_VL:
        case PROJECTOR_TYPE_NEMOTRON_OMNI:
            // Same file indices as the INTERNVL case, but no biases are requested.
            m.mm_0_w = br.get("mm.model.mlp.0.weight");
            m.mm_1_w = br.get("mm.model.mlp.1.weight");
            m.mm_3_w = br.get("mm.model.mlp.3.weight");
            return true;
        case PROJECTOR_TYPE_HUNYUANVL:
        case PROJECTOR_TYPE_HY_V4_FLASH: {
            // The two types share the linear layers, the pre-norm and the newline row. The flag
            // adds the projection, post-norm, image markers and view separator that only HUNYUANVL
            // has.
            const bool hunyuan = type == PROJECTOR_TYPE_HUNYUANVL;
            br.mm_pair(0, m.mm_0_w, m.mm_0_b);
            m.mm_1_w = br.get("mm.2.weight");
            m.mm_1_b = br.get("mm.2.bias");
            if (hunyuan) {
                m.mm_model_proj_w = br.get("mm.model.fc.weight");
                m.mm_model_proj_b = br.get("mm.model.fc.bias");
            }
            m.mm_pre_norm_w = br.get("mm.pre_norm.weight");
            if (hunyuan) {
                m.mm_post_norm_w = br.get("mm.post_norm.weight");
                br.own("mm.image_begin");
                br.own("mm.image_end");
            }
            m.image_newline = br.get("v.image_newline");
            if (hunyuan) {
                // Optional here, although load_sam requires the same tensor. A graph for this type
                // must accept null.
                m.view_seperator = br.get("v.view_seperator", false);
            }
            // The position table is not requested in this case: it must have been loaded before
            // the call. Both types have the same condition, and only the wording of the error
            // differs.
            if (!is_position_table(m)) {
                const char * pos = "v.position_embd.weight";
                refuse(hunyuan ? mtmd_string_format("%s: HunyuanVL requires a 2D F32 %s\n", LOAD_FUNC, pos)
                               : mtmd_string_format("%s: %s requires a 2D F32 %s\n", LOAD_FUNC,
                                                    mtmd_projector_type_name(type).c_str(), pos));
            }
            return true;
        }
        case PROJECTOR_TYPE_MINICPMV4_6:
        case PROJECTOR_TYPE_MINICPMV4_7:
        case PROJECTOR_TYPE_MINICPM_OCR_1_0: load_minicpm(br); return true;
        case PROJECTOR_TYPE_MIMOVL:
            br.mm_pair(0, m.mm_0_w, m.mm_0_b, false);
            m.mm_1_w = br.get("mm.2.weight");
            m.mm_1_b = br.get("mm.2.bias", false);
            return true;
        case PROJECTOR_TYPE_MAGEVL: {
            // Must stay a required request, because magevl_shapes_match reads the tensor without a
            // null test.
            const nabla_tensor * rope = br.own("v.rope_freqs.weight");
            // Done before the linear layers are requested, so a mismatch between the head width
            // and the table ends the load early.
            if (!magevl_shapes_match(m.hparams, rope)) {
                refuse(mtmd_string_format("%s: hparams do not match the tensor shapes\n", LOAD_FUNC));
            }
            br.mm_pair(0, m.mm_0_w, m.mm_0_b);
            m.mm_1_w = br.get("mm.2.weight");
            m.mm_1_b = br.get("mm.2.bias");
            return true;
        }
        case PROJECTOR_TYPE_MINIMAX_M3:
            br.mm_pair(1, m.mm_1_w, m.mm_1_b);
            br.mm_pair(2, m.mm_2_w, m.mm_2_b);
            // The merger layers have no slots, so the graph finds them by file name.
            for (const char * name :
                 {"mm.merger.fc1.weight", "mm.merger.fc1.bias", "mm.merger.fc2.weight", "mm.merger.fc2.bias"}) {
                br.own(name);
            }
            return true;
        case PROJECTOR_TYPE_GRANITE4_VISION: load_granite4_vision(br); return true;
        case PROJECTOR_TYPE_INKLING2V:
            // These four tensors are not requested in this case. They must have been loaded
            // earlier, and for this type a null in any of them ends the load.
            if (m.class_embedding == nullptr || m.position_embeddings == nullptr || m.pre_ln_w == nullptr ||
                m.pre_ln_b == nullptr) {
                refuse(mtmd_string_format("%s: missing class_embd, position_embd or pre_ln\n", LOAD_FUNC));
            }
            // A position row for the class token, held apart from the position table that was
            // tested above.
            m.class_position_embedding = br.get("v.class_position_embd.weight");
            br.mm_pair(1, m.mm_1_w, m.mm_1_b, false);
            br.mm_pair(2, m.mm_2_w, m.mm_2_b, false);
            return true;
        case PROJECTOR_TYPE_SENSENOVA_U1: br.mm_pair(0, m.mm_0_w, m.mm_0_b); return true;
        case PROJECTOR_TYPE_MUSE_GLIMMER:
            // Three weights without biases, each in the slot that carries its file index.
            m.mm_0_w = br.get("mm.0.weight");
            m.mm_1_w = br.get("mm.1.weight");
            m.mm_2_w = br.get("mm.2.weight");
            return true;
        default: return false;
    }
}
