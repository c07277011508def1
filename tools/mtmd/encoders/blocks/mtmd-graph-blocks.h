// Small graph blocks several encoder builders share: the position hooks they hand the layer loop,
// a runner of a slice of the layers, the block-naming rule of the projection blocks, a chunked
// key/value block with a carried cache, a strided convolution block and a two-layer MLP.
#pragma once

#include "mtmd-graph.h"

#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Position hooks. Each captures the builder and references to position inputs the builder makes
// before calling build_vit, so the inputs may be created after the hook.

// build_rope_2d over the first half of each head by pos_a and the second by pos_b.
mtmd_add_pos_fn mtmd_pos_hook_rope_2d(const mtmd_graph & g, nabla_tensor * const & pos_a, nabla_tensor * const & pos_b,
                                      float freq_base);
// NEOX rotation of the first n_dims values of each head (mode 2, no extrapolation window).
mtmd_add_pos_fn mtmd_pos_hook_neox(const mtmd_graph & g, nabla_tensor * const & pos, int n_dims, int n_ctx_orig,
                                   float freq_base);
// NEOX rotation of each half of a head by its own positions.
mtmd_add_pos_fn mtmd_pos_hook_rope_2d_neox(const mtmd_graph & g, nabla_tensor * const & pos_a,
                                           nabla_tensor * const & pos_b, float freq_base);
// The vision mode of the multi-section rotation over d_head / 2 dimensions with the captured
// sections; beta_fast and beta_slow 0 turn the extrapolation window off.
mtmd_add_pos_fn mtmd_pos_hook_vision_sections(const mtmd_graph & g, nabla_tensor * const & pos,
                                              const std::array<int, 4> & sections, int n_ctx_orig, float freq_base,
                                              float beta_fast, float beta_slow);

// Layers il_begin .. il_end-1 over cur [n_embd, n_pos]: layer norms, separate projections, full
// attention and the feed-forward block with the optional layer scales; cur itself for an empty range.
nabla_tensor * mtmd_build_layer_range(const mtmd_graph & g, nabla_tensor * cur, int il_begin, int il_end,
                                      int64_t n_pos);

// Names t "g4v_blk<block>_<step>" (cut to the name field).
void mtmd_set_block_name(nabla_tensor * t, int block, const char * step);

// Keys or values of one layer over a carried cache, cut into overlapping blocks. The caller writes
// each state output back as the next call's state input of the same name.
struct mtmd_chunked_kv {
    const std::map<std::string, nabla_tensor *> & state_in;
    std::vector<std::pair<std::string, nabla_tensor *>> & state_out;
    int64_t n_cache;   // rows carried between calls; 0 carries nothing
    int64_t n_new;     // rows of the current input
    int64_t blk_len;
    int64_t n_blk;
    int64_t blk_stride;   // rows between block starts; blocks overlap below blk_len

    // cur [d_head, n_head, n_new] -> [d_head, n_head, blk_len, n_blk]
    nabla_tensor * operator()(nabla_context * ctx0, nabla_tensor * cur, const std::string & name) const;
};

// conv 2-D at stride 2, padding 1, plus the per-channel bias, then the exact GELU.
nabla_tensor * mtmd_build_conv_s2(nabla_context * ctx0, nabla_tensor * x, nabla_tensor * w, nabla_tensor * b);

// W2 * SiLU(W1 * x + b1) + b2; the biases may be null.
nabla_tensor * mtmd_build_mlp2(nabla_context * ctx0, nabla_tensor * x, nabla_tensor * w1, nabla_tensor * b1,
                               nabla_tensor * w2, nabla_tensor * b2);

// The 2x2 block order of the encoders that merge each block into one token: row
// 4*(by*n_px/2 + bx) + 2*(y%2) + (x%2) is patch (x, y).
// rows [n_embd, n_pos], contiguous, row-major over the patch grid -> [n_embd, n_pos, 1].
nabla_tensor * mtmd_block_order_rows(const mtmd_graph & g, nabla_tensor * rows);
// A patch convolution's output [n_px, n_py, n_embd] -> [n_embd, n_pos, 1].
nabla_tensor * mtmd_block_order_patches(const mtmd_graph & g, nabla_tensor * cur);

// Both patch kernels over one image summed, [n_px, n_py, n_embd]; the image must cover whole 2x2 blocks.
nabla_tensor * mtmd_two_kernel_patches(const mtmd_graph & g);

// The convolutional merger of the hunyuan encoders over the layers' output x [n_embd, n_patches]:
// the RMS pre-norm, a strided n_merge x n_merge convolution, GELU (erf or tanh), a 1x1 convolution
// (each bias added when present) and a newline embedding after every merged row:
// [C, rows * (cols + 1)].
nabla_tensor * mtmd_build_conv_merger(const mtmd_graph & g, nabla_tensor * x, bool gelu_erf);

// w * x (the Gemma 4 encoders, vision and audio) with x and the product clamped to the limits the model keeps for w; a plain product for a
// weight without limits.
nabla_tensor * mtmd_build_mm_clamped(nabla_context * ctx0, const mtmd_model & model, nabla_tensor * w,
                                     nabla_tensor * x);

// A named I32 graph input of n entries.
nabla_tensor * mtmd_new_i32_input(nabla_context * ctx0, const char * name, int64_t n);

// Slice k of a stacked (ne0, ne1, n) table as a 2-D (ne0, ne1) view.
nabla_tensor * mtmd_table_slice(nabla_context * ctx0, nabla_tensor * t, int64_t k);
// Element i of a 1-D or (1, n) list as a one-element vector (an index for nabla_get_rows).
nabla_tensor * mtmd_list_at(nabla_context * ctx0, nabla_tensor * list, int64_t i);

// A model tensor kept under its file name, null when the model has none.
nabla_tensor * mtmd_named_tensor(const mtmd_model & model, const char * name);
