// The mimo_audio encoder: two 1-D convolutions, a transformer whose layers choose one of two masks
// with a skip connection from layer 2's residual to the output, a stride-2 downsampling, residual
// vector quantization of every frame with the model's codebooks, the codes' embeddings summed, a
// local transformer inside groups of frames, and a projector over each group.
#pragma once

#include "encoders/blocks/mtmd-graph.h"

class mtmd_graph_mimo_audio : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    // A sub-builder adding the encoder's nodes to the parent's graph (a caller may read its steps).
    explicit mtmd_graph_mimo_audio(const mtmd_graph & parent) : mtmd_graph(parent) {}
    nabla_cgraph * build() override;
};
