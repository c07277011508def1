// Vision encoders that run the shared layer loop with multi-section rotary positions on Q and K and
// full attention in every layer, each with its own patch embedding and merge of patches into output
// tokens: ling3vl, paddleocr, dots (dots_ocr, dots3note_v), magevl, glm4v (glm4v, glm5v) and
// deepseek4v (deepseek4v, deepseek41v).
#pragma once

#include "encoders/blocks/mtmd-graph.h"

// Two summed patch kernels over the 2x2 block order, a learned table, then a merger norm and an
// MLP over each block.
class mtmd_graph_ling3vl : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};

class mtmd_graph_paddleocr : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};

class mtmd_graph_dotsocr : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};

class mtmd_graph_magevl : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
    // x [d_head, heads, n_pos]: the first half of every head turned by the first half of the model's
    // frequency factors, the second half by the second, both as M-RoPE at frequency base 1.
    nabla_tensor * rope_two_half(nabla_tensor * x, nabla_tensor * positions) const;
};

class mtmd_graph_glm4v : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};

// Each m x m block of patches becomes one row; the rows and the marker rows are then gathered into
// the token layout the text model reads.
class mtmd_graph_deepseek4v : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};
