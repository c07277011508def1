// The shared way a generation step runs one generator graph on the generation sub-context: a
// placeholder image batch for graphs without an image input, and a run on feature rows alone.
#pragma once

#include "mtmd-context.h"
#include "mtmd-image.h"
#include "mtmd-subcontext.h"

#include <cstdint>
#include <vector>

// One audio entry of 1 x 1 holding 0: the sub-context's encode wants a batch even when the graph
// reads only the request's features or codes.
mtmd_image_f32_batch mtmd_gen_placeholder_batch();

// Runs `gen_process` on the features through the generation sub-context. GEN_WAV writes out_audio
// with the stream's gen_state; any other process writes out_feats without a state. False after a
// logged error.
bool mtmd_gen_run_feats(mtmd_context & ctx, mtmd_subctx_gen_state * gen_state, int32_t gen_process,
                        const std::vector<float> & feats, std::vector<float> & out);
