// The Gemma 4 vision and embedding encoders: gemma4v (a transformer over two-plane learned
// positions, pooled blocks), gemma4uv (each patch normalized, embedded and projected) and gemma4ua
// (each frame normalized and projected).
#pragma once

#include "encoders/blocks/mtmd-graph.h"

class mtmd_graph_gemma4v : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
    nabla_tensor * build_mm(nabla_tensor * w, nabla_tensor * x) const override;
    bool supports_any_batch_size() const override { return true; }
};

class mtmd_graph_gemma4uv : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};

class mtmd_graph_gemma4ua : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};
