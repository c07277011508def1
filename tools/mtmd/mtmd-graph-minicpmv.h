// The minicpmv resampler encoder: the plain layer loop over bucketed learned positions, then one
// cross-attention layer from a fixed set of learned queries to the patch features, whose keys carry
// a 2-D sine/cosine table of the patch grid.
#pragma once

#include "mtmd-graph.h"

class mtmd_graph_minicpmv : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};
