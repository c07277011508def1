// Vision encoders made of the plain transformer layer loop over learned absolute positions,
// followed by a small projector: the siglip family (the default builder: gemma3, phi4, idefics3,
// lfm2, d1omni_v, janus_pro, cohere2v), internvl and the two nemotron vision encoders.
#pragma once

#include "encoders/blocks/mtmd-graph.h"

class mtmd_graph_siglip : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};

// RMS norms for the one internvl encoder that uses them (3200 wide, 45 layers); layer norms otherwise.
norm_type mtmd_internvl_norm_type(int n_embd, int n_layer);

class mtmd_graph_internvl : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
    bool supports_any_batch_size() const override { return true; }
};

class mtmd_graph_nemotron_v2_vl : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};

// As nemotron_v2_vl, with a two-frame patch kernel and positions resized to the grid.
class mtmd_graph_nemotron_omni : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};
