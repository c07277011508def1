// The classic vision encoder of the mlp, normed-mlp (type 2), ldp, ldpv2 and adapter projector
// types: its own layer loop stops after the last feature layer and joins the chosen layers' inputs
// side by side with the last output, before the projector of the type.
#pragma once

#include "encoders/blocks/mtmd-graph.h"

class mtmd_graph_llava : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};
