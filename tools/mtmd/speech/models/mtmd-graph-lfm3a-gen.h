// The lfm3a_gen generator's builder: gen_process 2 makes the codec graph (whole frames of codes to
// log magnitudes and phases through a streaming transformer whose caches are generation-state
// slots), any other value the depth graph (one frame's codebook logits and its embedding for the
// backbone from the backbone's hidden state and the codes known so far).
#pragma once

#include "mtmd-graph-gen-blocks.h"
#include "encoders/blocks/mtmd-graph.h"

// First stage: attention over all of the stage's positions, no mask and nothing remembered.
struct stage1_mixer {
    const mtmd_graph & g;
    const mtmd_layer & layer;
    int il;
    nabla_tensor * positions;   // I32 0 .. P - 1

    nabla_tensor * operator()(nabla_tensor * x) const;
};

// Second stage: the stateful mixer of build_gen_mixer over the stage's states and window.
struct stage2_mixer {
    const mtmd_graph & g;
    const mtmd_layer & layer;
    int il;
    mtmd_gen_window w;

    nabla_tensor * operator()(nabla_tensor * x) const { return build_gen_mixer(g, layer, il, w, x); }
};

// The first stage's positions 0 .. n_pos - 1 as I32, computed in the graph.
nabla_tensor * lfm3a_gen_stage1_positions(nabla_context * ctx0, int64_t n_pos);

// The second stage's window: its head counts, norm epsilon and rotary base are the codec
// transformer's hyper-parameters.
mtmd_gen_window lfm3a_gen_stage2_window(const mtmd_hparams & hp, mtmd_stream_states & states, nabla_tensor * positions,
                                        nabla_tensor * kq_mask, int64_t n_past, int64_t n_tok);

class mtmd_graph_lfm3a_gen : public mtmd_graph {
public:
    mtmd_graph_lfm3a_gen(mtmd_subctx & subctx, const mtmd_image_f32 & img, int32_t gen_process, bool embd_only,
                         int32_t n_frames) :
        mtmd_graph(subctx, img),
        gen_process(gen_process), embd_only(embd_only), n_frames(n_frames) {}
    nabla_cgraph * build() override;

    const int32_t gen_process;
    const bool embd_only;   // depth graph: the frame is complete, only its embedding is wanted
    const int32_t n_frames;

protected:
    mtmd_stream_states states;   // codec graph: the layer caches and the stream position

    // Each returns the tensor build expands last into the graph.
    virtual nabla_tensor * build_stage1();
    virtual nabla_tensor * build_stage2();
};
