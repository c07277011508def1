// What a speech generator's graph hands back beside the audio paths: its codes and feature
// frames, and chatterbox's reference speech tokens with their embeddings.
#pragma once

#include <cstdint>

struct nabla_cgraph;
struct mtmd_model;
struct mtmd_encode_params;

// The speech token of one frame of 8 values in [-1, 1]: each value rounds (after a 0.999 scale)
// to a base-3 digit, value 0 the least significant one; 0 .. 6560.
int32_t mtmd_chatterbox_fsq_code(const float * values);

// Chatterbox's reference encode: the tokens of "out_fsq" into out_codes and, when out_code_embd is
// given, their speech-table rows plus the learned positions. False after a logged error.
bool mtmd_gen_read_chatterbox_ref_codes(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params & params);

// "out_codes" and "out_feats" into the request's vectors when both the destination and the output
// exist; an absent one leaves its destination untouched.
void mtmd_gen_read_generic_outputs(nabla_cgraph * gf, const mtmd_encode_params & params);
