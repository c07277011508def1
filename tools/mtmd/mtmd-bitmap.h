// The media bitmap record: decoded pixels or samples, or the items of a lazy bitmap, with the id
// the chunks made from it carry.
#pragma once

#include "mtmd.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct mtmd_gen_ref;

struct mtmd_bitmap {
    uint32_t nx = 0;   // width in pixels; the sample count of audio; the width of a voice's rows
    uint32_t ny = 0;   // height in pixels; 1 for audio; the row count of a voice
    std::string id;
    bool is_audio = false;
    bool is_precomputed = false;   // a built-in voice with its reference data attached
    std::shared_ptr<const mtmd_gen_ref> gen_ref;
    bool mergeable = false;   // a video frame the tokeniser may merge with the next one
    bool is_video = false;
    std::string text;   // a voice sample's transcript
    mtmd_bitmap_lazy_callback lazy_callback = nullptr;
    void * lazy_user_data = nullptr;
    std::vector<unsigned char> data;   // RGB bytes, or floats for audio and voices

    const std::vector<unsigned char> & get_ro_buf() const { return data; }
};
