// The granite4_vision encoder: the picture's square tiles encoded as one batch by a plain
// transformer, then K projection blocks, each shrinking every window of one chosen layer's patches to
// a few query tokens with a one-layer Q-Former, concatenated along the embedding; a tiled picture
// has its detail tiles stitched into one grid, cropped to its aspect ratio and closed row by row
// with a newline embedding after the overview tile's tokens.
#pragma once

#include "encoders/blocks/mtmd-graph.h"

#include <array>
#include <vector>

class mtmd_graph_granite4_vision : public mtmd_graph {
public:
    // tiling: the tile grid x, y and the source picture's width and height; n_tiles: tiles stacked
    // in the image; image_side: patches per tile side.
    mtmd_graph_granite4_vision(mtmd_subctx & subctx, const mtmd_image_f32 & img, const std::array<int32_t, 4> & tiling,
                               int32_t n_tiles, int32_t image_side);
    nabla_cgraph * build() override;

    int32_t grid_x;
    int32_t grid_y;
    int32_t orig_nx;
    int32_t orig_ny;
    int32_t n_tiles;
    int32_t image_side;

private:
    // The output of every encoder layer, [n_embd, image_side^2, n_tiles].
    std::vector<nabla_tensor *> build_encoder();
    // Block b over the output h of layer vlayer: [d_proj, out_side^2, n_tiles].
    nabla_tensor * build_proj_block(int b, nabla_tensor * h, int vlayer);
    // cur [d, out_side^2, 1 + grid_x * grid_y] -> [d, tokens].
    nabla_tensor * build_anyres(nabla_tensor * cur, int64_t out_side);
};
