// Document encoders over a windowed SAM backbone (windowed and global attention with decomposed
// relative positions, then a convolutional neck that reduces the grid 4x per side): deepseekocr
// runs the backbone's tokens through a CLIP-style encoder and joins both features; deepseekocr2
// appends learned queries and keeps what a causal-query transformer makes of them.
#pragma once

#include "encoders/blocks/mtmd-graph.h"

class mtmd_graph_deepseekocr : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
    bool supports_any_batch_size() const override { return true; }

protected:
    // inp [nx, ny, 3, N] -> the neck's output [W/4, H/4, C, N] over the patch grid W x H.
    nabla_tensor * build_sam(nabla_tensor * inp) const;
    // The neck's output as tokens [C, W*H, N].
    nabla_tensor * sam_tokens(nabla_tensor * sam) const;
};

class mtmd_graph_deepseekocr2 : public mtmd_graph_deepseekocr {
public:
    using mtmd_graph_deepseekocr::mtmd_graph_deepseekocr;
    nabla_cgraph * build() override;
};
