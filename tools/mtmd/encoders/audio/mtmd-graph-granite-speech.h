// The granite_speech audio encoder: a linear input projection, conformer blocks attending inside
// fixed blocks of frames with a learned relative-distance embedding, a CTC branch after the middle
// layer, the chosen layers' outputs joined with the last, and a windowed Q-Former projector whose
// learned queries attend to each window of frames.
#pragma once

#include "encoders/blocks/mtmd-graph.h"

class mtmd_graph_granite_speech : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};
