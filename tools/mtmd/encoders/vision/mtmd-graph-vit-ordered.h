// Vision encoders whose token order, attention pattern or position table comes in as graph inputs
// the sub-context prepares: youtuvl (merge groups in window order, windowed layers outside its
// layer set), muse-glimmer (window permutations, full attention at an interval) and hy_v4_flash (a
// resized position table and a convolutional merger ending each row with a newline token).
#pragma once

#include "encoders/blocks/mtmd-graph.h"

class mtmd_graph_youtuvl : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};

class mtmd_graph_muse_glimmer : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};

class mtmd_graph_hy_v4 : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};
