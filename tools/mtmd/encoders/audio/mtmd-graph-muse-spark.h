// The muse-spark-audio encoder: raw samples through stages that fold consecutive time steps into
// the channels and project them, each followed by causal depthwise-convolution blocks, then the
// output norm, projection and final norm.
#pragma once

#include "encoders/blocks/mtmd-graph.h"

class mtmd_graph_muse_spark_audio : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};
