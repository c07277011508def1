// The media bitmap behind mtmd.h's handle: an RGB picture, mono float samples, a built-in voice's
// embeddings, or a lazy bitmap whose items a callback yields when the prompt is tokenized.
#pragma once

#include "mtmd.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct mtmd_gen_ref;

struct mtmd_bitmap {
    uint32_t nx = 0;   // width; samples for audio; embedding width for a voice
    uint32_t ny = 0;   // height; 1 for audio; embedding rows for a voice
    std::string id;
    bool is_audio = false;
    bool is_precomputed = false;   // a built-in voice with its reference data attached
    std::shared_ptr<const mtmd_gen_ref> gen_ref;
    bool mergeable = false;   // a video frame that may be merged with the next one
    bool is_video = false;
    std::string text;   // transcript attached to an audio sample
    mtmd_bitmap_lazy_callback lazy_callback = nullptr;
    void * lazy_user_data = nullptr;
    // RGB bytes, floats for audio and voices; empty for a lazy or sizes-only bitmap.
    std::vector<uint8_t> data;

    const std::vector<uint8_t> & get_ro_buf() const { return data; }
};
