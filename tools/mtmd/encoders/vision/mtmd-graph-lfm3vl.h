// lfm3vl: a vision encoder mixing gated spatial-convolution layers and M-RoPE attention layers, the
// kind of each layer fixed by the tensors it holds, with a 2x2 block merger as its projector.
#pragma once

#include "encoders/blocks/mtmd-graph.h"

class mtmd_graph_lfm3vl : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};
