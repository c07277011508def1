// The minicpmv encoders. The resampler: the plain layer loop over bucketed learned positions, then
// one cross-attention layer from a fixed set of learned queries to the patch features, whose keys
// carry a 2-D sine/cosine table of the patch grid. minicpmv4_6 (also minicpmv4_7 and
// minicpm_ocr_1_0): with a merge factor of 4 a window-attention merger halves each side between two
// ranges of the layers; a final 2 x 2 gather merger and the separator rows end both factors.
#pragma once

#include "encoders/blocks/mtmd-graph.h"

class mtmd_graph_minicpmv : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};

class mtmd_graph_minicpmv4_6 : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};
