#pragma once
// The parts of driving a speech helper that every end-to-end speech test shares: decoding the
// whole prompt, joining what the request hands out, and watching the context's generation calls. The step loops stay with each test: what
// a step is fed differs per family.
#include "speech/mtmd-gen-audio.h"
#include "mtmd-helper-gen.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tarn_test {

// Decodes the prompt in batches of n_batch until nothing is left; the helper's last answer
// (0 when the prompt is decoded, negative when a batch failed).
inline int32_t decode_whole_prompt(mtmd_helper_gen_audio * h, int32_t n_batch) {
    int32_t left = 0;
    do {
        left = mtmd_helper_gen_audio_decode_prompt(h, n_batch);
    } while (left > 0);
    return left;
}

// Every hand-out of a request joined, as the client would receive it.
struct speech_hand_outs {
    int32_t rate = 0;
    std::vector<uint8_t> bytes;   // the hand-outs' bytes, in order
    std::vector<size_t> sizes;    // the byte count of each hand-out that carried any
    size_t n_samples = 0;         // samples over all hand-outs

    // Appends one get_output; false when the call fails.
    bool take(mtmd_helper_gen_audio * h) {
        const void * data = nullptr;
        size_t n_bytes = 0;
        size_t n = 0;
        if (mtmd_helper_gen_audio_get_output(h, &rate, &data, &n_bytes, &n) != 0) {
            return false;
        }
        if (n_bytes > 0) {
            const auto * b = static_cast<const uint8_t *>(data);
            bytes.insert(bytes.end(), b, b + n_bytes);
            sizes.push_back(n_bytes);
        }
        n_samples += n;
        return true;
    }

    // The joined bytes read as float samples (float output); empty when they are not whole floats.
    std::vector<float> samples() const {
        if (bytes.size() % sizeof(float) != 0) {
            return {};
        }
        std::vector<float> s(bytes.size() / sizeof(float));
        if (!s.empty()) {
            std::memcpy(s.data(), bytes.data(), bytes.size());
        }
        return s;
    }
};

// n steps that hand no hidden state in, each expected to go on (no end, a next row); while
// streaming, each step's hand-outs are joined into `got`. False on a failing call or an early end.
inline bool step_on(mtmd_helper_gen_audio * h, int32_t n_steps, bool stream, speech_hand_outs & got) {
    for (int32_t i = 0; i < n_steps; ++i) {
        const float * next = nullptr;
        bool end = false;
        if (mtmd_helper_gen_audio_step(h, 0, nullptr, &next, &end) != 0 || end || next == nullptr) {
            return false;
        }
        if (stream && !got.take(h)) {
            return false;
        }
    }
    return true;
}

// Routes the context's generation process through `process` while it lives (a recorder that
// passes each call on to mtmd_gen_audio_process), then restores the services it found.
class gen_process_hook {
public:
    using process_fn = int32_t (*)(mtmd_context *, mtmd_gen_state *, const mtmd_gen_audio_params *,
                                   mtmd_gen_audio_output *);
    explicit gen_process_hook(process_fn process) : saved_(mtmd_gen_audio_services_current()) {
        mtmd_gen_audio_services_current().process = process;
    }
    ~gen_process_hook() { mtmd_gen_audio_services_current() = saved_; }
    gen_process_hook(const gen_process_hook &) = delete;
    gen_process_hook & operator=(const gen_process_hook &) = delete;

private:
    mtmd_gen_audio_services saved_;
};

}   // namespace tarn_test
