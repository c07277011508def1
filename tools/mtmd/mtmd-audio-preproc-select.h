// The audio preprocessor of an audio encoder, chosen by its projector type.
#pragma once

#include "mtmd-model.h"
#include "nabla-sched.h"

#include <cstdint>
#include <memory>

class mtmd_audio_preprocessor;

// Frees through the complete class, so holders need only this header.
struct mtmd_audio_preprocessor_deleter {
    void operator()(mtmd_audio_preprocessor * p) const;
};
using mtmd_audio_preprocessor_ptr = std::unique_ptr<mtmd_audio_preprocessor, mtmd_audio_preprocessor_deleter>;

// The preprocessor of the audio model's projector type, ready to use: its thread count set, the
// scheduler handed over and initialised once. Null for the encoders that take audio only through
// the streaming interface, and (after an error is logged) for a type whose preprocessor this build
// does not have; their plain audio input is then refused when a prompt is tokenised.
mtmd_audio_preprocessor_ptr mtmd_select_audio_preprocessor(const mtmd_model & model, int32_t n_threads,
                                                           nabla_backend_sched_t sched);
