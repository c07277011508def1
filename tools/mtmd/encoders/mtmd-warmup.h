// Warm-up of a projector sub-context: the zero batch of the model's typical input, the reservation
// of its graph on the scheduler (sizing every backend's compute buffer), and the settlement of
// flash attention and of the operators the main backend cannot run.
#pragma once

#include "image/mtmd-image.h"

#include "nabla.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

struct mtmd_subctx;

// What a reservation saw of one node. Kept by value: the next graph built in the sub-context reuses
// the memory of this one's tensors, so a pointer would soon describe another node.
struct mtmd_node_info {
    nabla_op op = NABLA_OP_NONE;
    nabla_type type = NABLA_TYPE_F32;
    std::array<int64_t, 4> ne = {0, 0, 0, 0};
    std::array<size_t, 4> nb = {0, 0, 0, 0};
};

// A flash-attention node and its sources 0, 1 and 2 (query, key, value).
struct mtmd_fa_node_info {
    mtmd_node_info dst;
    std::array<mtmd_node_info, 3> src;
};

// The result of one reservation.
struct mtmd_reserve_result {
    bool fa_supported = true;                             // no flash-attention node left the main backend
    std::optional<mtmd_fa_node_info> fa_node;             // the last one that did
    std::vector<std::pair<mtmd_node_info, bool>> nodes;   // every node in graph order, supported or not
};

// The model's typical input with zero content: one square image of warmup_image_size (two for
// inkling), one generation step of the output width, or warmup_audio_size frames of n_mel_bins.
// Throws std::runtime_error when the mel-bin count is outside 1 ... 256 (any count for gemma4ua).
mtmd_image_f32_batch get_dummy_batch(const mtmd_subctx & subctx);

// Builds the batch's graph and reserves it on the scheduler; which nodes the main backend supports.
mtmd_reserve_result reserve_compute_meta(mtmd_subctx & subctx, const mtmd_image_f32_batch & batch);

// Reserves the batch's graph, settles an automatic flash-attention setting, warns about flash
// attention and operators the main backend cannot run, and marks the sub-context warmed up.
void warmup(mtmd_subctx & subctx, const mtmd_image_f32_batch & batch);
