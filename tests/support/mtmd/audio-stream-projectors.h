#pragma once
// Tiny streaming audio encoders whose rows are as wide as the tiny "tarn" text model's (8 floats):
// gemma4a, higgs_audio, vibevoice_asr and lfm3a, and the token-feedback kinds voxtral_rt and moshi
// (written by projector-fixtures-stream.h). Only
// files are written here, so programs that run the server as a child use them too.
#include "projector-fixtures-stream.h"
#include "server-program-model.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarn_test {

inline const std::vector<std::string> & stream_kinds() {
    static const std::vector<std::string> k = {"gemma4a", "higgs_audio", "vibevoice_asr", "lfm3a"};
    return k;
}

static_assert(stream_fixture::k_out == k_width, "the streaming encoders feed the tiny text model");

// The projector file of one streaming kind (see stream_kinds(), and "voxtral_rt" and "moshi"),
// written to a temporary path.
inline std::string stream_projector_path(const std::string & kind) {
    projector_file f(41);
    if (kind == "gemma4a") {
        stream_fixture::gemma4a(f);
    } else if (kind == "higgs_audio") {
        stream_fixture::higgs_audio(f);
    } else if (kind == "vibevoice_asr") {
        stream_fixture::vibevoice_asr(f);
    } else if (kind == "lfm3a") {
        stream_fixture::lfm3a(f);
    } else if (kind == "voxtral_rt") {
        stream_fixture::voxtral_rt(f);
    } else if (kind == "moshi") {
        stream_fixture::moshi(f);
    } else {
        throw std::invalid_argument("no streaming fixture " + kind);
    }
    return f.write_temp("stream-" + kind);
}

}   // namespace tarn_test
