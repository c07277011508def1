// The graph factory: the one place that maps a projector type to its graph-builder class.
#pragma once

#include <memory>

class mtmd_graph;
struct mtmd_subctx;
struct mtmd_image_f32_batch;
struct mtmd_encode_params;

// The builder of the sub-context's projector type for the batch, with the request's generation
// values (params may be null: each class's defaults). The caller calls build once and destroys it.
std::unique_ptr<mtmd_graph> mtmd_build_graph(mtmd_subctx & ctx, const mtmd_image_f32_batch & imgs,
                                             const mtmd_encode_params * params);
