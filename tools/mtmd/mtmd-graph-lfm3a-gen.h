// The lfm3a_gen generator's builder: gen_process 2 makes the second (codes to features) stage's
// graph, any other value the first (depth) stage's. The stage graphs themselves are placeholders
// for now, which is why the factory does not make this builder yet; the mixer hooks through which
// the stages build every layer's token mixing are complete.
#pragma once

#include "mtmd-graph-gen-blocks.h"
#include "mtmd-graph.h"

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
    mtmd_graph_lfm3a_gen(mtmd_subctx & subctx, const mtmd_image_f32 & img, int32_t gen_process, bool codes_valid,
                         int32_t n_frames) :
        mtmd_graph(subctx, img),
        gen_process(gen_process), codes_valid(codes_valid), n_frames(n_frames) {}
    nabla_cgraph * build() override;

    const int32_t gen_process;
    const bool codes_valid;   // no code of the request is negative
    const int32_t n_frames;

protected:
    // Each returns the tensor build expands into the graph.
    virtual nabla_tensor * build_stage1();
    virtual nabla_tensor * build_stage2();
};
