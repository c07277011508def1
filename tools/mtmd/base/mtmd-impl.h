// Small helpers shared by the encoder graphs and the sub-context.
#pragma once

#include "nabla.h"

#include <cstdint>
#include <vector>

// The separator rows appended after an image, by its suffix kind (rows of the model's
// tok_embd_sep); the lists live for the whole process.
inline const std::vector<int32_t> & mtmd_suffix_ids(int32_t suffix_kind) {
    static const std::vector<std::vector<int32_t>> ids = {{}, {0}, {0, 1}, {2, 1}, {2, 3, 1}, {2}};
    if (suffix_kind < 0 || (size_t) suffix_kind >= ids.size()) {
        NABLA_ABORT("invalid suffix type");
    }
    return ids[(size_t) suffix_kind];
}
