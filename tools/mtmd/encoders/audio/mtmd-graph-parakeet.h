// The FastConformer audio encoder of parakeet: an 8x convolutional subsampler over the log-mel
// frames, conformer blocks with relative-position attention (over the whole sequence up to 8192
// frames, in chunks with 128 frames of context each side beyond) and a squared-ReLU projector.
#pragma once

#include "encoders/blocks/mtmd-graph.h"

class mtmd_graph_parakeet : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};
