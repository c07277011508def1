// Bitmap constructors and accessors.
#include "mtmd-bitmap.h"
#include "base/mtmd-log.h"

#include <cstring>
#include <memory>
#include <stdexcept>

// The constructors are C entries: an allocation that fails gives null, never an exception.
mtmd_bitmap * mtmd_bitmap_init(uint32_t nx, uint32_t ny, const unsigned char * data) {
    try {
        // The unique_ptr owns the bitmap until release(), so an exception in the copy below frees
        // it before the catch returns null.
        std::unique_ptr<mtmd_bitmap> bitmap(new mtmd_bitmap);
        bitmap->nx = nx;
        bitmap->ny = ny;
        // Null data is allowed: nx and ny are kept and the buffer stays empty, which gives a
        // sizes-only bitmap.
        if (data != nullptr) {
            // Tested by division because nx * ny * 3 can itself wrap 64 bits: with both sides at
            // 4294967295 the limit is 1431655765, so the call is refused. The ny test comes first
            // to avoid dividing by zero.
            if (ny != 0 && (uint64_t) nx > UINT64_MAX / 3 / ny) {
                throw std::length_error("too many pixels");
            }
            const uint64_t n = (uint64_t) nx * ny * 3;
            if (n > bitmap->data.max_size()) {
                throw std::length_error("too many pixels");
            }
            bitmap->data.assign(data, data + n);
        }
        return bitmap.release();
    } catch (const std::exception & e) {
        MTMD_LOG_ERROR("%s: error: %s\n", __func__, e.what());
        return nullptr;
    }
}

mtmd_bitmap * mtmd_bitmap_init_from_audio(size_t n_samples, const float * data) {
    // nx holds the sample count in 32 bits, so a larger count is refused before the cast below
    // could cut it.
    if (n_samples > UINT32_MAX) {
        MTMD_LOG_ERROR("%s: error: %zu samples do not fit one bitmap\n", __func__, n_samples);
        return nullptr;
    }
    try {
        std::unique_ptr<mtmd_bitmap> bitmap(new mtmd_bitmap);
        bitmap->nx = (uint32_t) n_samples;
        bitmap->ny = 1;
        bitmap->is_audio = true;
        if (data != nullptr && n_samples > 0) {
            // The buffer holds bytes, so the floats are copied raw: 16000 samples take 64000
            // bytes.
            bitmap->data.resize(n_samples * sizeof(float));
            std::memcpy(bitmap->data.data(), data, bitmap->data.size());
        }
        NABLA_ASSERT(bitmap->is_audio);
        NABLA_ASSERT(bitmap->get_ro_buf().empty() || bitmap->get_ro_buf().size() == n_samples * sizeof(float));
        return bitmap.release();
    } catch (const std::exception & e) {
        MTMD_LOG_ERROR("%s: error: %s\n", __func__, e.what());
        return nullptr;
    }
}

mtmd_bitmap * mtmd_bitmap_init_lazy(const char * id, void * user_data, mtmd_bitmap_lazy_callback callback) {
    try {
        std::unique_ptr<mtmd_bitmap> bitmap(new mtmd_bitmap);
        // A std::string cannot be built from a null pointer, so null becomes an empty id.
        bitmap->id = id != nullptr ? id : "";
        // Only the raw pointer is kept; deleting the bitmap does not release what it points to.
        bitmap->lazy_user_data = user_data;
        bitmap->lazy_callback = callback;
        return bitmap.release();
    } catch (const std::exception & e) {
        MTMD_LOG_ERROR("%s: error: %s\n", __func__, e.what());
        return nullptr;
    }
}

void mtmd_bitmap_free(mtmd_bitmap * bitmap) { delete bitmap; }

// The pointer belongs to the bitmap's string and is good only until the id is set again or the
// bitmap is freed.
const char * mtmd_bitmap_get_id(const mtmd_bitmap * bitmap) { return bitmap->id.c_str(); }

void mtmd_bitmap_set_id(mtmd_bitmap * bitmap, const char * id) { bitmap->id = id != nullptr ? id : ""; }

void mtmd_bitmap_set_text(mtmd_bitmap * bitmap, const char * text) { bitmap->text = text != nullptr ? text : ""; }

bool mtmd_bitmap_is_precomputed(const mtmd_bitmap * bitmap) { return bitmap->is_precomputed; }

void mtmd_bitmap_set_mergeable(mtmd_bitmap * bitmap, bool mergeable) { bitmap->mergeable = mergeable; }

void mtmd_bitmap_set_is_video(mtmd_bitmap * bitmap, bool is_video) { bitmap->is_video = is_video; }
