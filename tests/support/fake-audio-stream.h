#pragma once
// A live audio stream as the control actions of a transcription slot reach it: the samples each
// append carried, the item boundaries queued and the closes of the input. install() routes the
// dispatcher's stream hooks to it; the destructor puts the default hooks back.
#include "engine/server-dispatch.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tarn_test {

struct fake_audio_stream {
    std::mutex m;
    std::vector<std::vector<float>> appends;   // one entry per append action
    int64_t n_samples = 0;
    int n_boundaries = 0;
    int n_closes = 0;

    void install() {
        server_control_hooks & hk = server_control_hooks_current();
        hk.has_audio_stream = [](const server_slot & s) { return s.has_audio_stream; };
        hk.stream_add_samples = [this](server_slot &, const std::vector<float> & samples) {
            std::lock_guard<std::mutex> lk(m);
            appends.push_back(samples);
            n_samples += (int64_t) samples.size();
        };
        hk.stream_flush = [this](server_slot &, bool final) {
            std::lock_guard<std::mutex> lk(m);
            (final ? n_closes : n_boundaries)++;
            return (int32_t) 0;
        };
        hk.stream_n_final = [this](server_slot &) {
            std::lock_guard<std::mutex> lk(m);
            return n_samples;
        };
    }
    ~fake_audio_stream() { server_control_hooks_current() = server_control_hooks_default(); }

    std::vector<float> samples() {
        std::lock_guard<std::mutex> lk(m);
        std::vector<float> all;
        for (const auto & a : appends) {
            all.insert(all.end(), a.begin(), a.end());
        }
        return all;
    }
    size_t n_appends() {
        std::lock_guard<std::mutex> lk(m);
        return appends.size();
    }
    int closes() {
        std::lock_guard<std::mutex> lk(m);
        return n_closes;
    }
};

}   // namespace tarn_test
