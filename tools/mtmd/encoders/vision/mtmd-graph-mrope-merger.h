// Vision encoders that keep each 2x2 block of patches together, rotate queries and keys with
// multi-section rotary embedding, attend inside windows in some layers and merge every block into
// one output token: qwen2vl (qwen2vl_merger, qwen2.5vl_merger), exaone4_5 and mimovl.
#pragma once

#include "encoders/blocks/mtmd-graph.h"

class mtmd_graph_qwen2vl : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};

class mtmd_graph_exaone4_5 : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};

// Grouped-query attention with sinks over a band, layers alternating between the row and the
// column order of the merge units; its products run at precision 15.
class mtmd_graph_mimovl : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
    nabla_tensor * build_mm(nabla_tensor * w, nabla_tensor * x) const override;
};
