// The hunyuanvl vision encoder: the layer loop over the position table the sub-context fits to the
// picture, the convolutional merger with a newline token closing every merged row, a linear
// projection, the image begin and end rows and a final RMS norm.
#pragma once

#include "encoders/blocks/mtmd-graph.h"

class mtmd_graph_hunyuanvl : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};
