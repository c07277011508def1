// Vision encoders whose layers rotate queries and keys by the column and row of each patch, then
// merge neighbouring patches and project them: kimivl, kimik25 (with kimik31), kimik3, tarn4,
// step3vl and inkling2v. Each declares the I32 inputs "pos_w" and "pos_h".
#pragma once

#include "encoders/blocks/mtmd-graph.h"

class mtmd_graph_kimivl : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};

// kimik25 and kimik31: the stored position grid is added before the layers, resized when it is not
// the patch grid (bicubic for kimik25, bilinear for kimik31).
class mtmd_graph_kimik25 : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};

class mtmd_graph_kimik3 : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};

// The class token is appended last and never output; the patch grid must be square.
class mtmd_graph_tarn4 : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};

// Two stride-2 convolutions merge each 4 x 4 block of patches.
class mtmd_graph_step3vl : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};

// The class token goes first, at position 0, and is never output.
class mtmd_graph_inkling2v : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};
