#pragma once
// A scripted speech pipeline behind the server's speech services: built-in voices by name, a
// prompt that takes a set number of passes, frames of two float samples each (frame k gives k/64
// and -k/64), an end mark after a set number of frames, and a failure at a chosen point. What
// each task reached the pipeline with is recorded. Installing it also gives the slot step a fixed
// hidden row. Header-only; the previous services come back on destruction.
#include "engine/server-dispatch.h"
#include "engine/server-speech.h"
#include "server-stand-ins.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tarn_test {

struct fake_speech {
    enum fail_point {
        FAIL_NONE,
        FAIL_PROMPT,
        FAIL_STEP,
        FAIL_STREAM_OUTPUT,
        FAIL_FINISH
    };

    // What a task reached the pipeline with.
    struct seen_task {
        std::string text;
        std::string lang;
        std::string speaker_text;
        std::string speaker;   // the speaker audio's id; "" without one
        bool has_speaker = false;
        bool stream = false;
        int32_t output_format = -1;
        int32_t penalty_last_n = 0;
        int32_t n_predict = 0;
        int32_t n_frames = -1;   // frames generated when the pipeline finished
    };

    // ---- script ----
    server_gen_audio_info info{24000, 1, 0};   // the voice count is that of `voices`
    std::vector<std::string> voices;
    int32_t prompt_passes = 2;
    int32_t end_after = 3;   // frames until the end mark; 0 never
    int32_t default_limit = 0;
    fail_point fail = FAIL_NONE;
    int32_t fail_frame = 2;   // step or streamed output failing at this frame
    std::map<std::string, std::string> named;

    std::mutex m;
    std::vector<seen_task> seen;

    // The samples of frames [0, n) as bytes.
    static std::string samples(int32_t n) {
        std::vector<float> f;
        for (int32_t k = 0; k < n; k++) {
            f.push_back((float) k / 64.0f);
            f.push_back(-(float) k / 64.0f);
        }
        return std::string(reinterpret_cast<const char *>(f.data()), f.size() * sizeof(float));
    }

    fake_speech() : saved_(server_speech_services_current()), saved_out_(server_output_reader_current()) {
        server_speech_services & s = server_speech_services_current();
        s.audio_info = [this](server_context &) {
            server_gen_audio_info i = info;
            i.n_voices = (int32_t) voices.size();
            return i;
        };
        s.named_data = [this](server_context &, const std::string & name, std::string & out) {
            const auto it = named.find(name);
            if (it == named.end()) {
                return false;
            }
            out = it->second;
            return true;
        };
        s.find_voice = [this](server_context &, const std::string & name) {
            for (size_t i = 0; i < voices.size(); i++) {
                if (voices[i] == name) {
                    return (int32_t) i;
                }
            }
            return (int32_t) -1;
        };
        s.voice_name = [this](server_context &, int32_t i) { return voices.at((size_t) i); };
        s.voice_bitmap = [this](server_context &, int32_t i) {
            return mtmd_bitmap_ptr(stand_in_bitmap("voice:" + voices.at((size_t) i)));
        };
        s.decode_prompt = [this](server_context &, server_slot & slot, int32_t) -> int32_t {
            std::lock_guard<std::mutex> lk(m);
            pipe & p = pipes_[slot.task->id];
            if (p.prompt_calls++ == 0) {
                record(*slot.task);
            }
            if (fail == FAIL_PROMPT) {
                return -1;
            }
            return p.prompt_calls < prompt_passes ? 1 : 0;
        };
        s.max_n_batch = [this](server_context &, server_slot &) { return default_limit; };
        s.step = [this](server_context &, server_slot & slot, int32_t, const float * embd) {
            std::lock_guard<std::mutex> lk(m);
            pipe & p = pipes_[slot.task->id];
            server_gen_audio_step st;
            if (embd == nullptr || (fail == FAIL_STEP && p.frames == fail_frame)) {
                st.rc = -1;
                return st;
            }
            const std::string f = samples(p.frames + 1).substr(samples(p.frames).size());
            p.produced += f;
            p.frames += 1;
            st.next = row_;
            st.end = end_after > 0 && p.frames >= end_after;
            return st;
        };
        s.finish = [this](server_context &, server_slot & slot) {
            std::lock_guard<std::mutex> lk(m);
            seen.back().n_frames = pipes_[slot.task->id].frames;
            return fail != FAIL_FINISH;
        };
        s.output = [this](server_context &, server_slot & slot, int32_t & rate, std::string & bytes) {
            std::lock_guard<std::mutex> lk(m);
            pipe & p = pipes_[slot.task->id];
            if (fail == FAIL_STREAM_OUTPUT && p.frames == fail_frame) {
                return false;
            }
            rate = info.sample_rate;
            bytes = p.produced.substr(p.taken);
            p.taken = p.produced.size();
            return true;
        };
        s.sample = [](server_context &, server_slot & slot) { return slot.tts_n_frames + 100; };
        server_output_reader & out = server_output_reader_current();
        out.embeddings_ith = [this](tarn_context *, int32_t) -> const float * { return row_; };
        out.n_embd_out = [](const tarn_model *) { return (int32_t) 4; };
    }
    ~fake_speech() {
        server_speech_services_current() = saved_;
        server_output_reader_current() = saved_out_;
    }
    fake_speech(const fake_speech &) = delete;
    fake_speech & operator=(const fake_speech &) = delete;

    seen_task last() {
        std::lock_guard<std::mutex> lk(m);
        return seen.empty() ? seen_task() : seen.back();
    }

private:
    struct pipe {
        int32_t prompt_calls = 0;
        int32_t frames = 0;
        std::string produced;
        size_t taken = 0;
    };
    std::map<int32_t, pipe> pipes_;
    float row_[4] = {0.5f, -0.5f, 0.25f, 1.0f};
    server_speech_services saved_;
    server_output_reader saved_out_;

    void record(const server_task & t) {
        seen_task st;
        st.text = t.speech.text;
        st.lang = t.speech.lang;
        st.speaker_text = t.speech.speaker_text;
        st.has_speaker = t.speech.speaker != nullptr;
        st.speaker = st.has_speaker ? t.speech.speaker->id : std::string();
        st.stream = t.speech.params.stream;
        st.output_format = t.speech.params.output_format;
        st.penalty_last_n = t.params.sampling.penalty_last_n;
        st.n_predict = t.params.n_predict;
        seen.push_back(st);
    }
};

}   // namespace tarn_test
