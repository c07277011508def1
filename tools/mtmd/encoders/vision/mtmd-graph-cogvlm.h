// The cogvlm vision encoder: a post-norm transformer over the patches and a class token appended
// after them, the class token dropped after the layers, then a linear layer, a norm, GELU and a
// gated MLP, framed by the begin-of-image and end-of-image rows.
#pragma once

#include "encoders/blocks/mtmd-graph.h"

class mtmd_graph_cogvlm : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};
