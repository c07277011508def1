// The audio encoders with a stem of three stride-2 2-D convolutions over the log-mel frames (time
// as width, mel bins as height): qwen3a cuts the frames into 100-frame chunks encoded as a batch by
// the stem, with a learned position table restarting in every chunk; dots3note_a runs the stem
// over the whole clip and rotates the first half of every head by the frame's position.
#pragma once

#include "encoders/blocks/mtmd-graph.h"

class mtmd_graph_qwen3a : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};

class mtmd_graph_dots3note_a : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};
