// Float images.
#include "mtmd-image.h"

#include <stdexcept>

const std::vector<float> & mtmd_image_f32::data() const {
    if (buf.empty()) {
        throw std::runtime_error("this mtmd_image_f32 is a placeholder");
    }
    // The reference points into this image, so it must not outlive it.
    return buf;
}
