// The graph inputs encode takes from a generation request for the speech generators: codes, a first
// code or text token, feature frames, a voice reference or a kokoro stage record, checked before
// the compute, and the random draws of the in-graph sampling and flows.
#pragma once

#include <cstdint>

struct nabla_cgraph;
struct mtmd_model;
struct mtmd_encode_params;

// Whether mtmd_set_gen_inputs fills the inputs of the projector type.
bool mtmd_gen_inputs_type(int32_t proj_type);

// Fills the type's inputs into the allocated graph from the request, drawing from the generation
// state's generator where the graph takes random numbers. False (an error is logged, nothing is
// drawn) for a code out of range or a process whose inputs are not filled here.
bool mtmd_set_gen_inputs(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params & params);
