#pragma once
// A scripted speech pipeline behind the server's speech services: built-in voices by name, a
// prompt that takes a set number of passes, frames of two float samples each (frame k gives k/64
// and -k/64), an end mark after a set number of frames, and a failure at a chosen point. What
// each task reached the pipeline with is recorded. Installing it also gives the slot step a fixed
// hidden row. Header-only; the previous services come back on destruction.
//
// fake_speech_pipelines is the speech pipeline of realtime slots on a real model: it decodes the
// reply prompt and every token it is handed into the slot's sequence (prompt at the requested
// position, each token one past the sequence's largest position, unless told not to), gives frame k the samples k/64
// and -k/64, returns a feedback row that is a function of the token only, and asks token biases.
#include "base/common-batch.h"
#include "base/common-tokens.h"
#include "engine/tasks/server-dispatch.h"
#include "engine/speech/server-speech.h"
#include "server-stand-ins.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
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
        int32_t wav = -1;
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
        s.sample = [](server_context &, server_slot & slot, int32_t) { return slot.tts_n_frames + 100; };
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
        st.wav = t.speech.params.wav;
        st.penalty_last_n = t.params.sampling.penalty_last_n;
        st.n_predict = t.params.n_predict;
        seen.push_back(st);
    }
};

// ---- realtime slots' pipeline ----

struct fake_speech_pipelines {
    enum fail_point {
        FAIL_NONE,
        FAIL_START,
        FAIL_PROMPT,
        FAIL_STEP,
        FAIL_OUTPUT
    };

    // What a reply reached the pipeline with.
    struct seen_request {
        std::string text;
        int32_t pos = -1;
        int32_t output_modalities = 0;
        std::string voice;   // the speaker audio's id; "" without one
        std::string language;
        uint32_t seed = 0;
        bool stream = false;
        bool wav = true;
        std::vector<int32_t> tokens;   // handed to the steps, -1 included
        std::vector<bool> fed;         // each step was handed a feedback row
        bool finished = false;
    };

    // ---- script ----
    std::vector<std::string> voices;
    std::vector<server_token_bias> codes;
    int32_t prompt_passes = 2;
    int32_t cap_after = 0;        // the first steps that start the reply without a sampled token
    int32_t end_after = 0;        // steps until the end of speech; 0 never
    bool decodes_tokens = true;   // off for a model that decodes its own input every frame
    fail_point fail = FAIL_NONE;
    int32_t fail_step = 1;

    std::mutex m;
    std::vector<seen_request> seen;
    int n_resets = 0;

    // The feedback row a step returns for the token.
    static std::vector<float> feedback_row(int32_t token, size_t width) {
        std::vector<float> r(width);
        for (size_t i = 0; i < width; i++) {
            r[i] = 0.5f * (float) ((token + 1) % 7) * (float) ((int) (i % 3) - 1);
        }
        return r;
    }

    // The samples of frames [0, n).
    static std::vector<float> frames(int32_t n) {
        std::vector<float> f;
        for (int32_t k = 0; k < n; k++) {
            f.push_back((float) k / 64.0f);
            f.push_back(-(float) k / 64.0f);
        }
        return f;
    }

    fake_speech_pipelines() : saved_(server_speech_services_current()) {
        server_speech_services_current().open_pipeline = [this](tarn_context * ctx, mtmd_context *) {
            return std::unique_ptr<server_speech_pipeline>(new pipeline(*this, ctx));
        };
    }
    ~fake_speech_pipelines() { server_speech_services_current() = saved_; }
    fake_speech_pipelines(const fake_speech_pipelines &) = delete;
    fake_speech_pipelines & operator=(const fake_speech_pipelines &) = delete;

    std::vector<seen_request> requests() {
        std::lock_guard<std::mutex> lk(m);
        return seen;
    }

private:
    struct pipeline : server_speech_pipeline {
        fake_speech_pipelines & f;
        tarn_context * ctx;
        common_batch batch;
        server_speech_request req;
        size_t request = 0;   // index into f.seen
        int32_t prompt_calls = 0;
        int32_t steps = 0;
        size_t taken = 0;
        std::vector<float> row;

        pipeline(fake_speech_pipelines & f, tarn_context * ctx) : f(f), ctx(ctx), batch(ctx) {
            const tarn_model * model = tarn_get_model(ctx);
            width = std::max<size_t>(tarn_model_n_embd(model), tarn_model_n_embd_inp(model));
        }

        int32_t n_voices() override { return (int32_t) f.voices.size(); }
        mtmd_bitmap_ptr find_voice(const std::string & name) override {
            for (const std::string & v : f.voices) {
                if (lower(v) == lower(name)) {
                    return mtmd_bitmap_ptr(stand_in_bitmap("voice:" + v));
                }
            }
            return mtmd_bitmap_ptr();
        }
        int32_t start(const server_speech_request & r) override {
            std::lock_guard<std::mutex> lk(f.m);
            seen_request s;
            s.text = r.text;
            s.pos = r.pos;
            s.output_modalities = r.output_modalities;
            s.voice = r.voice ? r.voice->id : std::string();
            s.language = r.language;
            s.seed = r.seed;
            s.stream = r.stream;
            s.wav = r.wav;
            f.seen.push_back(s);
            request = f.seen.size() - 1;
            req.seq = r.seq;
            req.text = r.text;
            req.pos = r.pos;
            prompt_calls = 0;
            steps = 0;
            taken = 0;
            return f.fail == FAIL_START ? -1 : 0;
        }
        std::vector<server_token_bias> codes() override { return f.codes; }
        int32_t decode_prompt(int32_t) override {
            if (f.fail == FAIL_PROMPT) {
                return -1;
            }
            if (++prompt_calls < f.prompt_passes) {
                return 1;
            }
            const std::vector<tarn_token> t =
                common_text_to_tokens(tarn_model_get_vocab(tarn_get_model(ctx)), req.text, false, true);
            return decode(t, req.pos) ? 0 : -1;
        }
        bool query_cap() override { return steps >= f.cap_after; }
        server_gen_audio_step step(int32_t token, const float * embd) override {
            server_gen_audio_step st;
            {
                std::lock_guard<std::mutex> lk(f.m);
                f.seen[request].tokens.push_back(token);
                f.seen[request].fed.push_back(embd != nullptr);
            }
            steps++;
            if (f.fail == FAIL_STEP && steps == f.fail_step) {
                st.rc = -1;
                return st;
            }
            if (token != -1 && f.decodes_tokens) {
                const tarn_pos next = tarn_memory_seq_pos_max(tarn_get_memory(ctx), req.seq) + 1;
                if (!decode({token}, next)) {
                    st.rc = -1;
                    return st;
                }
            }
            row = feedback_row(token, width);
            st.next = row.data();
            st.end = f.end_after > 0 && steps >= f.end_after;
            return st;
        }
        bool finish() override {
            std::lock_guard<std::mutex> lk(f.m);
            f.seen[request].finished = true;
            return true;
        }
        bool output(std::vector<float> & samples) override {
            if (f.fail == FAIL_OUTPUT && steps == f.fail_step) {
                return false;
            }
            const std::vector<float> all = frames(steps);
            samples.assign(all.begin() + (std::ptrdiff_t) taken, all.end());
            taken = all.size();
            return true;
        }
        void reset() override {
            std::lock_guard<std::mutex> lk(f.m);
            f.n_resets++;
        }

    private:
        size_t width = 0;

        static std::string lower(std::string s) {
            for (char & c : s) {
                c = (char) std::tolower((unsigned char) c);
            }
            return s;
        }
        // one token per batch: with embedding output on every entry is an output
        bool decode(const std::vector<tarn_token> & t, tarn_pos pos) {
            for (size_t i = 0; i < t.size(); i++) {
                batch.clear();
                batch.add_token(t[i], pos + (tarn_pos) i, req.seq, true);
                if (tarn_process(ctx, 1, batch.get_sub_batch(0, 1)) != 0) {
                    return false;
                }
            }
            return true;
        }
    };

    server_speech_services saved_;
};

}   // namespace tarn_test
