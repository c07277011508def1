// Which audio preprocessor each audio projector type gets, and the markers its tokenizer puts
// around audio chunks.
#pragma once

#include "mtmd-audio-preproc.h"
#include "loader/mtmd-model.h"

#include <cstdint>
#include <memory>

struct mtmd_audio_preproc_choice {
    // null: the type takes audio only through the streaming interface (voxtral_rt, moshi)
    std::unique_ptr<mtmd_audio_preprocessor> preproc;
    // null: the marker is left as it is
    const char * begin_marker = nullptr;
    const char * end_marker = nullptr;
};

// The preprocessor of an audio projector type, constructed but not initialised (the owner sets
// params.n_threads and params.sched, then calls initialize). has_perceiver: the chatterbox speaker
// projector holds the perceiver tokenizer. Throws std::runtime_error for a type that is not an
// audio type ("%s: unexpected audio projector type %d\n", from "init_audio").
mtmd_audio_preproc_choice mtmd_select_audio_preprocessor(int32_t proj_type, const mtmd_hparams & hparams,
                                                         bool has_perceiver = false);

// Refuses, at load, a projector file whose front-end sizes its type's preprocessor cannot cut
// clips with; throws std::runtime_error naming the value.
void mtmd_check_audio_preprocessor_file(int32_t proj_type, const mtmd_hparams & hparams);
