#pragma once
// A live audio stream as the control actions of a transcription slot reach it: the samples each
// append carried, the item boundaries queued and the closes of the input. install() routes the
// dispatcher's stream hooks to it; the destructor puts the default hooks back. Beside it, a
// stream object that transcription launches open through the load services.
#include "engine/tasks/server-dispatch.h"
#include "engine/slots/server-update-slots.h"

#include <cstddef>
#include <cstdint>
#include <memory>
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

// An audio input that records what reaches it and never has rows; a flush promises one row per
// two samples received.
struct recording_audio_stream : server_audio_stream {
    std::vector<float> samples;
    std::vector<bool> flushes;   // the final flag of each flush
    int32_t step(int32_t) override { return 0; }
    int64_t n_consumed() const override { return 0; }
    bool is_finished() const override { return false; }
    const float * embd() const override { return nullptr; }
    void add_samples(const std::vector<float> & v) override { samples.insert(samples.end(), v.begin(), v.end()); }
    int32_t flush(bool final) override {
        flushes.push_back(final);
        return 0;
    }
    int64_t n_final() const override { return (int64_t) samples.size() / 2; }
};

// Transcription launches open `next` (null: no stream) and read `banned`; the default load
// services come back after.
struct audio_stream_services {
    std::vector<std::vector<tarn_token>> opened;   // the prompt of each opening
    std::shared_ptr<recording_audio_stream> next = std::make_shared<recording_audio_stream>();
    std::vector<common_logit_bias_entry> banned;

    audio_stream_services() {
        server_load_services & s = server_load_services_current();
        s.open_audio_stream = [this](server_context &, const std::vector<tarn_token> & prompt) {
            opened.push_back(prompt);
            return std::shared_ptr<server_audio_stream>(next);
        };
        s.transcription_banned_tokens = [this](server_context &) { return banned; };
    }
    ~audio_stream_services() { server_load_services_current() = server_load_services_default(); }
    audio_stream_services(const audio_stream_services &) = delete;
    audio_stream_services & operator=(const audio_stream_services &) = delete;
};

}   // namespace tarn_test
