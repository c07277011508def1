// The slot engine's audio input (`server_audio_stream`) over the multimodal library's streaming
// audio input. Only programs that link that library build it.
#pragma once

#include "engine/slots/server-update-slots.h"
#include "mtmd.h"

#include <memory>
#include <vector>

// A stream for the context's audio projector, or null when it cannot stream or refuses. The
// prompt goes to a kind that reads one (lfm3a); a kind whose audio is a chat turn takes none, and
// then the prompt's token rows are published ahead of its first rows.
std::unique_ptr<server_audio_stream> server_mtmd_audio_stream_open(mtmd_context * mctx,
                                                                   const std::vector<tarn_token> & prompt);
