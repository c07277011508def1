// What a speech generator's graph hands back beside the audio paths: its codes and feature
// frames, and chatterbox's reference speech tokens with their embeddings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct nabla_cgraph;
struct mtmd_model;
struct mtmd_encode_params;
struct mtmd_state_slot;
struct mtmd_subctx_gen_state;

// The speech token of one frame of 8 values in [-1, 1]: each value rounds (after a 0.999 scale)
// to a base-3 digit, value 0 the least significant one; 0 .. 6560.
int32_t mtmd_chatterbox_fsq_code(const float * values);

// Chatterbox's reference encode: the tokens of "out_fsq" into out_codes and, when out_code_embd is
// given, their speech-table rows plus the learned positions. False after a logged error.
bool mtmd_gen_read_chatterbox_ref_codes(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params & params);

// "out_codes", "out_feats" and the end-of-speech decision of "out_eos_score" into the request when
// both the destination and the output exist (an absent one leaves its destination untouched);
// "out_audio" whenever the request asks for audio, cut to the frames that carried codes when the
// decoder always decodes a longer window.
void mtmd_gen_read_generic_outputs(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params & params);

// The samples of F real frames out of a window of n_frames_w decoded ones: F (size / n_frames_w);
// the whole when F is not below the window.
size_t mtmd_gen_trimmed_samples(size_t n_samples, size_t n_real, int32_t n_frames_w);

// Copies each slot's "state_out_<name>" into the state tensor of the same index; tower slots keep
// theirs.
void mtmd_gen_write_back_state(nabla_cgraph * gf, const std::vector<mtmd_state_slot> & layout,
                               mtmd_subctx_gen_state & state);
