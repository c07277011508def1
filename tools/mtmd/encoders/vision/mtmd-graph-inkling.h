// The inkling encoders, one class for both modalities of its projector file: a discrete mel
// spectrogram embedded frame by frame (audio), or 40 x 40 patches reduced by a hierarchical MLP
// with consecutive pictures merged in pairs (vision). Every product runs in 32-bit floats.
#pragma once

#include "encoders/blocks/mtmd-graph.h"

class mtmd_graph_inkling : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
    nabla_tensor * build_mm(nabla_tensor * w, nabla_tensor * x) const override;
    bool supports_any_batch_size() const override { return true; }

private:
    nabla_tensor * build_audio();
    nabla_tensor * build_vision();
};
