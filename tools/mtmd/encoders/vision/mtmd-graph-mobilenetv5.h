// The gemma3nv image encoder: a convolutional network (stem, edge residual, universal inverted
// residual and mobile multi-query attention blocks), a fusion of chosen block outputs at the finest
// of their resolutions, pooling to a 16 x 16 grid and an RMS-normed projection.
#pragma once

#include "encoders/blocks/mtmd-graph.h"

#include <vector>

class mtmd_graph_mobilenetv5 : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    // A sub-builder adding the encoder's steps to the parent's graph.
    explicit mtmd_graph_mobilenetv5(const mtmd_graph & parent) : mtmd_graph(parent) {}
    nabla_cgraph * build() override;

    // The side of the grid the fused map is pooled to.
    static constexpr int target_out_res = 16;

    // x [W, H, C, N] zero-padded so that a k x k kernel with stride s gives ceil(n / s) outputs on
    // each side, the smaller half of the padding before.
    nabla_tensor * pad_same(nabla_tensor * x, int k, int s) const;
    // An RMS norm over the channels of x [W, H, C, N] times weight [C]; x itself when the model has
    // no weight for the step.
    nabla_tensor * channel_norm(nabla_tensor * x, nabla_tensor * weight) const;
    // The kept block outputs brought to the first one's size by nearest-neighbour upscaling,
    // concatenated along the channels and passed through the fusion convolutions.
    nabla_tensor * fuse(const std::vector<nabla_tensor *> & kept) const;
    // x [W, H, C, N] average-pooled to target_out_res when wider, then the fusion's last norm.
    nabla_tensor * pool_to_grid(nabla_tensor * x) const;

private:
    nabla_tensor * conv_1x1(nabla_tensor * x, nabla_tensor * w) const;
    nabla_tensor * edge_residual(nabla_tensor * x, const mtmd_mobilenet_block & b, int s) const;
    nabla_tensor * inverted_residual(nabla_tensor * x, const mtmd_mobilenet_block & b, int s) const;
    nabla_tensor * attention(nabla_tensor * x, const mtmd_mobilenet_block & b) const;
};
