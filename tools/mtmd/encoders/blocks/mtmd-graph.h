// Encoder graph builders: the base every vision, audio, speaker and generation builder derives
// from, with the shared blocks (products, norms, attention, feed-forward, experts), the transformer
// layer loop and the input, patch, merge, stacking, separator and position builders. A builder only
// describes a graph in a context without storage; its sub-context allocates and computes it.
#pragma once

#include "loader/mtmd-model.h"

#include "nabla.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct mtmd_subctx;
struct mtmd_image_f32;
struct mtmd_image_f32_batch;
class mtmd_graph_pockettts_seanet;

// Activation of a feed-forward block; the values are those of the hyper-parameter ffn_op.
enum ffn_op_type : int32_t {
    FFN_GELU = 0,
    FFN_GELU_ERF = 1,
    FFN_SILU = 2,
    FFN_GELU_QUICK = 3,
    FFN_RELU_SQR = 4,
};

// Any value other than NORM_TYPE_RMS is a layer norm.
enum norm_type : int32_t {
    NORM_TYPE_NORMAL = 0,
    NORM_TYPE_RMS = 1,
};

// Options of the layer loop; all empty by default.
struct build_vit_opts {
    nabla_tensor * kq_mask = nullptr;
    // layer il uses entry il instead of kq_mask while il is below the size
    std::vector<nabla_tensor *> layer_kq_masks;
    // called with each layer's residual sum after attention
    std::function<void(nabla_tensor *, int)> on_attn_residual;
    bool skip_post_ln = false;
};

// Position encoding applied to Q and K inside each layer; empty means none.
using mtmd_add_pos_fn = std::function<nabla_tensor *(nabla_tensor *, const mtmd_layer &)>;

class mtmd_graph {
public:
    // Over the sub-context's compute-meta buffer, for the batch whose first entry is img.
    mtmd_graph(mtmd_subctx & subctx, const mtmd_image_f32 & img);
    // A sub-builder: adds nodes to the parent's graph and frees nothing.
    explicit mtmd_graph(const mtmd_graph & parent);
    mtmd_graph & operator=(const mtmd_graph &) = delete;
    virtual ~mtmd_graph();

    virtual nabla_cgraph * build() = 0;
    virtual nabla_tensor * build_mm(nabla_tensor * w, nabla_tensor * x) const;
    virtual bool supports_any_batch_size() const { return false; }

    nabla_tensor * build_norm(nabla_tensor * cur, nabla_tensor * weight, nabla_tensor * bias, norm_type kind,
                              float norm_eps, int il) const;
    // q, k, v are [d_head, heads, tokens, batch]; the result is [d_head*heads, tokens*batch].
    nabla_tensor * build_attn(nabla_tensor * o_w, nabla_tensor * o_b, nabla_tensor * q, nabla_tensor * k,
                              nabla_tensor * v, nabla_tensor * kq_mask, float scale, int il,
                              nabla_tensor * sinks = nullptr) const;
    nabla_tensor * build_ffn(nabla_tensor * cur, nabla_tensor * up, nabla_tensor * up_b, nabla_tensor * gate,
                             nabla_tensor * gate_b, nabla_tensor * down, nabla_tensor * down_b, ffn_op_type type_op,
                             int il) const;
    nabla_tensor * build_moe(nabla_tensor * cur, const mtmd_layer & layer, ffn_op_type type_op, int il) const;

    // inp [n_embd, n_pos, B] -> [n_embd, tokens, B]
    nabla_tensor * build_vit(nabla_tensor * inp, int64_t n_pos, norm_type norm_t, ffn_op_type ffn_t,
                             nabla_tensor * learned_pos_embd, const mtmd_add_pos_fn & add_pos,
                             const build_vit_opts & opts = {}) const;
    nabla_tensor * build_inp_raw(int channels = 3) const;
    nabla_tensor * build_patch_embd() const;
    nabla_tensor * build_inp_raw_merged() const;
    nabla_tensor * build_inp_mask(int64_t ne0, int64_t ne1, int index = 0) const;
    nabla_tensor * build_pixel_shuffle(nabla_tensor * cur, int scale_factor) const;
    nabla_tensor * build_stack(nabla_tensor * cur, int stack_factor, int64_t embd) const;
    nabla_tensor * build_sep_embd(nabla_tensor * cur) const;
    nabla_tensor * resize_position_embeddings(uint32_t interpolation_mode) const;

    void set_tensor_name_il(nabla_tensor * t, const char * name, int il) const;

    // The velocity of the pockettts flow network at condition c [n_embd, 1] and latent x
    // [n_latent, 1] between times s and t: [n_latent, 1].
    nabla_tensor * build_flow_net(nabla_tensor * c, nabla_tensor * x, float s, float t) const;
    // One time embedder of the flow network at time t: [d, 1].
    nabla_tensor * build_time_embed(const mtmd_flow_time_embedder & e, float t) const;

    // The whole-clip mimi encoder over the samples x (T, 1): the SEANet encoder on `seanet` (no
    // state), the transformer layers over the inputs "inp_pos" and the attention mask the caller
    // fills, and the replicate-padded downsampling: (T'', C).
    nabla_tensor * build_mimi_encoder(mtmd_graph_pockettts_seanet & seanet, nabla_tensor * x,
                                      const std::vector<mtmd_layer> & layers) const;
    // One whole-clip mimi transformer layer over x (C, T) with n_head heads, eps and the mimi_*
    // settings below; positions I32 (T), mask (T, T).
    nabla_tensor * build_mimi_tfm_layer(nabla_tensor * x, const mtmd_layer & layer, nabla_tensor * positions,
                                        nabla_tensor * mask, int il) const;

    const mtmd_model & model;
    const mtmd_hparams & hparams;
    int32_t proj_type;
    const mtmd_image_f32 & img;
    const mtmd_image_f32_batch * imgs = nullptr;
    int patch_size;
    int n_patches_x;
    int n_patches_y;
    int n_patches;
    int n_embd;
    int n_head;
    int n_head_kv;
    int d_head;
    int n_layer;
    int n_mmproj_embd;   // width of one output embedding
    float eps;
    float kq_scale;
    int flash_attn_type;
    // flash attention takes f32 keys and values as they are where the sub-context computes on the
    // CPU alone: its kernel reads them directly, and a cast would copy every key and value
    bool attn_kv_f32 = false;
    int n_batch = 1;
    // rotation and activation of the whole-clip mimi transformer layer; its callers set them
    float mimi_rope_base = 10000.0f;
    int mimi_rope_mode = 0;
    ffn_op_type mimi_ffn_op = FFN_GELU;
    std::unique_ptr<nabla_context, mtmd_nabla_context_deleter> ctx0_owned;
    nabla_context * ctx0 = nullptr;
    nabla_cgraph * gf = nullptr;
};

// Rotates dims [0, n_dim/2) of cur [n_dim, heads, tokens] by pos_a and the next n_dim/2 by pos_b;
// an odd last dimension stays as it is.
nabla_tensor * build_rope_2d(nabla_context * ctx0, nabla_tensor * cur, nabla_tensor * pos_a, nabla_tensor * pos_b,
                             float freq_base, bool interleave_freq);
