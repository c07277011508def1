// Queries on a loaded projector model record.
#include "base/mtmd-log.h"
#include "mtmd-model.h"

#include <stdexcept>

// Answers two read-only questions about a loaded model: a named tensor's values as host floats,
// and the combined audio downsampling factor.
size_t mtmd_model_read_tensor_f32(const mtmd_model & model, const std::string & name, float * dst, size_t capacity) {
    const auto it = model.named_tensors.find(name);
    if (it == model.named_tensors.end() || it->second == nullptr) {
        return 0;
    }
    const nabla_tensor * t = it->second;
    const size_t count = (size_t) nabla_nelements(t);
    // Answered before capacity and type are checked, so a sizing call may pass capacity 0.
    if (dst == nullptr) {
        return count;
    }
    if (capacity < count) {
        return 0;
    }
    if (t->type == NABLA_TYPE_F32) {
        nabla_backend_tensor_get(t, dst, 0, count * sizeof(float));
        return count;
    }
    if (t->type == NABLA_TYPE_F16) {
        if (count == 0) {
            return 0;
        }
        // Half floats need a staging buffer, since the backend copies raw bytes without widening.
        std::vector<nabla_fp16_t> half(count);
        nabla_backend_tensor_get(t, half.data(), 0, count * sizeof(nabla_fp16_t));
        for (size_t i = 0; i < count; ++i) {
            dst[i] = nabla_fp16_to_fp32(half[i]);
        }
        return count;
    }
    return 0;
}

int mtmd_checked_dims_product(const mtmd_hparams & hparams) {
    int64_t n = 1;
    for (const int32_t ratio : hparams.audio_patch_sizes) {
        n *= ratio;
        // Checking after each factor stops two negatives cancelling out and bounds the next
        // product by 2^20 * 2^31 = 2^51, within int64_t.
        if (!(n >= 1 && n <= (1 << 20))) {
            throw std::runtime_error(mtmd_string_format(
                "%s: the audio downsampling ratios fail n >= 1 && n <= (1 << 20)\n", "mtmd_checked_dims_product"));
        }
    }
    // An empty list yields 1.
    return (int) n;
}
