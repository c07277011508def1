// The graph inputs of the audio encoders beside "inp_raw" (attention masks, relative-position
// tables, positions, the streaming state and the voxtral_rt ring), and the write-back of a
// stream's state after a successful compute.
#pragma once

#include "loader/mtmd-model.h"
#include "encoders/blocks/mtmd-subcontext.h"

#include "nabla.h"

#include <cstdint>
#include <vector>

// Whether set_audio_inputs fills the inputs of the projector type.
bool mtmd_audio_inputs_type(int32_t proj_type);

// Fills the type's inputs into the allocated graph from the request (its first entry and its
// encoder state). False (an error is logged) only for voxtral_rt without a state.
bool set_audio_inputs(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params & params);

// The ring cells a voxtral_rt step overwrites in its caches, as they were before the step, so that
// a failed compute can put them back; empty for other types or without a state.
struct mtmd_ring_cells_backup {
    std::vector<int32_t> cells;
    std::vector<std::vector<uint8_t>> rows;   // per cache tensor (k then v of each layer), the cells' rows
};
mtmd_ring_cells_backup mtmd_ring_cells_save(const mtmd_model & model, const mtmd_encode_params & params);
void mtmd_ring_cells_restore(const mtmd_encode_params & params, const mtmd_ring_cells_backup & backup);

// Takes the stream's state back from the computed graph's outputs into params.enc_state: the named
// state tensors, the speaker outputs, or the voxtral_rt stem tail and ring. Nothing without a state.
void write_back_enc_state(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params & params);
