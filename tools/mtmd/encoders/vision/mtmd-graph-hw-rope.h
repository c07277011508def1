// Vision encoders that give every patch its row and its column as two position inputs and rotate
// parts of each attention head by each: pixtral (pixtral, lightonocr) and minimax_m3.
#pragma once

#include "encoders/blocks/mtmd-graph.h"

// 2-D rotation over the two halves of each head, an optional merger of m x m patch blocks, an MLP
// projector and, when the model has a break row, a break token after every row but the last.
class mtmd_graph_pixtral : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};

// Two summed patch kernels over the m x m block order, a three-axis rotation of which the height
// and width thirds turn, a per-patch MLP and a second MLP over each block.
class mtmd_graph_minimax_m3 : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};

// minimax_m3's rotation of x [d_head, heads, n_pos]: NEOX pairs of dims [axd, 2 axd) turned by pos_h
// and of [2 axd, 3 axd) by pos_w, with axd = 2 (d_head / 6); the time third and the remainder stay.
nabla_tensor * mtmd_rope_three_axis(nabla_context * ctx0, nabla_tensor * x, nabla_tensor * pos_h, nabla_tensor * pos_w,
                                    float freq_base);
