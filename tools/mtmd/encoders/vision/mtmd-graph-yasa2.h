// yasa2: a convolutional image encoder of depthwise blocks with a global response norm, stride-2
// down-sampling between stages, adaptive average pooling to at most 8 x 8 tokens and an MLP.
#pragma once

#include "encoders/blocks/mtmd-graph.h"

class mtmd_graph_yasa2 : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};

// The layer norm over the channels of x [W, H, C, 1] at every position; the variance is clamped
// to at least eps rather than increased by it. The weight and bias [C] may be null.
nabla_tensor * mtmd_yasa2_channel_norm(nabla_context * ctx0, nabla_tensor * x, nabla_tensor * w, nabla_tensor * b,
                                       float eps);
