#pragma once
// Owners of the multimodal objects the speech tests make: a context, a speech helper, a bitmap.
#include "mtmd-helper-gen.h"
#include "mtmd.h"

#include <memory>

namespace tarn_test {

struct mtmd_context_free {
    void operator()(mtmd_context * c) const { mtmd_free(c); }
};
using mtmd_ptr = std::unique_ptr<mtmd_context, mtmd_context_free>;

struct helper_free {
    void operator()(mtmd_helper_gen_audio * h) const { mtmd_helper_gen_audio_free(h); }
};
using helper_ptr = std::unique_ptr<mtmd_helper_gen_audio, helper_free>;

struct bitmap_free {
    void operator()(mtmd_bitmap * b) const { mtmd_bitmap_free(b); }
};
using bitmap_ptr = std::unique_ptr<mtmd_bitmap, bitmap_free>;

}   // namespace tarn_test
