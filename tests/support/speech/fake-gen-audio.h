#pragma once
// A recording stand-in for the multimodal context's generation calls: the projector's info is
// scripted, every process request is recorded (mode, feature values, code 0, codes or a frame
// count, a backbone state's positions and size, flow steps, speed and sampling values) and
// answered with scripted samples, codes and next embedding, and generation states are counted.
// Generation tensors and built-in voices are scripted by name; a speaker reference encodes to
// scripted rows (its transcript recorded) and attaching the last encode's reference is counted,
// and the reference codes a state holds are scripted. The family defaults are scripted. Two hooks
// let a test answer a call from what it asked: `on_call` before the scripted answer is filled in
// (it may change the scripted fields), `answer` after it (logits, embeddings). Installed for the
// fixture's lifetime.
#include "speech/mtmd-gen-audio.h"
#include "base/mtmd-log.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tarn_test {

struct fake_gen_audio {
    struct call {
        int32_t mode = -1;
        std::vector<float> feats;
        int32_t code0 = 0;
        std::vector<int32_t> codes;
        float speed = 0.0f;
        const float * hidden = nullptr;
        int32_t top_k = 0;
        float top_p = 0.0f;
        float temperature = 0.0f;
        std::vector<float> hidden_values;   // hidden_width floats of the hidden state, when given
        int32_t n_hidden = 0;
        int32_t n_codes = 0;     // as asked, also without codes (a frame count)
        int64_t n_pos = 0;       // the positions of a given backbone state
        size_t state_size = 0;   // its bytes (0: none given)
        int32_t flow_steps = 0;
        float cfg_scale = 0.0f;
    };

    mtmd_gen_audio_info info = {0, 0, 1, 0, "", 0};
    std::vector<float> samples;                        // what every process call hands back
    std::vector<std::vector<float>> samples_by_call;   // when set, call i hands back entry i instead
    std::vector<int32_t> codes_out;                    // handed back as the frame's codes when not empty
    std::vector<float> next_embd;                      // handed back as the next embedding when not empty
    std::vector<float> feats_out;                      // handed back as the frame features when not empty
    mtmd_gen_audio_params defaults;                    // what the defaults call answers
    size_t hidden_width = 0;                           // hidden-state floats each call records
    // Runs after a call is recorded and before it is answered, so it can set the answer from it.
    std::function<void(fake_gen_audio &, const call &)> on_call;
    bool samples_from_codes = false;   // waveform calls hand back one sample per given code, code / 1000
    int32_t process_rc = 0;
    int32_t render_rc = 0;   // the answer of the waveform calls alone
    bool fail_state = false;
    std::vector<call> calls;
    std::vector<uint32_t> seeds;   // of every state made
    int32_t state_resets = 0;      // resets of a live state
    int32_t states_alive = 0;
    std::map<std::string, std::vector<float>> tensors;   // generation tensors by name
    size_t short_read = 0;                               // values a copying read leaves out
    std::vector<std::string> voices;                     // built-in voice names, default first
    std::vector<float> speaker_rows;                     // what a speaker reference encodes to
    bool speaker_fails = false;                          // the encode fails after a message
    std::vector<std::string> speaker_texts;              // the transcript of every encode ("" for none)
    int32_t set_ref_rc = 0;
    int32_t set_ref_calls = 0;
    bool audio_encoder = true;        // what the audio-encoder query answers
    std::vector<int32_t> ref_codes;   // the reference codes every state holds
    // When set, every successful call ends here with its record; what it puts in the output
    // must outlive the call.
    std::function<void(const call &, mtmd_gen_audio_output &)> answer;

    fake_gen_audio() : saved_(mtmd_gen_audio_services_current()) {
        self() = this;
        mtmd_gen_audio_services & s = mtmd_gen_audio_services_current();
        s.get_info = [](mtmd_context *) { return self()->info; };
        s.defaults = [](mtmd_context *) { return self()->defaults; };
        s.process = [](mtmd_context *, mtmd_gen_state * st, const mtmd_gen_audio_params * p,
                       mtmd_gen_audio_output * out) -> int32_t {
            fake_gen_audio & f = *self();
            *out = mtmd_gen_audio_output();
            call c;
            c.mode = st == nullptr ? -2 : p->mode;
            if (p->feats != nullptr) {
                c.feats.assign(p->feats, p->feats + p->n_feats);
            }
            c.code0 = p->code0;
            if (p->codes != nullptr && p->n_codes > 0) {
                c.codes.assign(p->codes, p->codes + p->n_codes);
            }
            c.n_codes = p->n_codes;
            c.n_pos = p->n_pos;
            c.state_size = p->state != nullptr ? p->state_size : 0;
            c.flow_steps = p->flow_steps;
            c.speed = p->speed;
            c.hidden = p->hidden;
            c.top_k = p->top_k;
            c.top_p = p->top_p;
            c.temperature = p->temperature;
            c.n_hidden = p->n_hidden;
            c.cfg_scale = p->cfg_scale;
            if (p->hidden != nullptr && f.hidden_width > 0) {
                c.hidden_values.assign(p->hidden, p->hidden + f.hidden_width);
            }
            f.calls.push_back(c);
            if (f.process_rc != 0) {
                return f.process_rc;
            }
            if (f.render_rc != 0 && p->mode == MTMD_GEN_AUDIO_MODE_WAV) {
                return f.render_rc;
            }
            if (f.on_call) {
                f.on_call(f, f.calls.back());
            }
            if (f.samples_from_codes && p->mode == MTMD_GEN_AUDIO_MODE_WAV) {
                f.samples.clear();
                for (const int32_t v : f.calls.back().codes) {
                    f.samples.push_back((float) v / 1000.0f);
                }
            }
            const size_t i = f.calls.size() - 1;
            const std::vector<float> & got = i < f.samples_by_call.size() ? f.samples_by_call[i] : f.samples;
            out->samples = got.data();
            out->n_samples = got.size();
            if (!f.codes_out.empty()) {
                out->codes = f.codes_out.data();
                out->n_codes = f.codes_out.size();
            }
            if (!f.next_embd.empty()) {
                out->next_embd = f.next_embd.data();
            }
            if (!f.feats_out.empty()) {
                out->feats = f.feats_out.data();
                out->n_feats = f.feats_out.size();
            }
            if (f.answer) {
                f.answer(f.calls.back(), *out);
            }
            return 0;
        };
        s.encode_speaker = [](mtmd_context *, const mtmd_bitmap *, const char * text, int32_t,
                              std::vector<float> * out) -> bool {
            fake_gen_audio & f = *self();
            f.speaker_texts.push_back(text != nullptr ? text : "");
            out->clear();
            if (f.speaker_fails) {
                MTMD_LOG_ERROR("mtmd_helper_gen_audio: speaker encode failed\n");
                return false;
            }
            *out = f.speaker_rows;
            return true;
        };
        s.set_ref = [](mtmd_context *, mtmd_gen_state *) -> int32_t {
            self()->set_ref_calls++;
            return self()->set_ref_rc;
        };
        s.support_audio = [](mtmd_context *) { return self()->audio_encoder; };
        s.get_codes = [](const mtmd_gen_state * st) -> const std::vector<int32_t> * {
            return st != nullptr ? &self()->ref_codes : nullptr;
        };
        s.state_init = [](mtmd_context *, uint32_t seed) -> mtmd_gen_state * {
            fake_gen_audio & f = *self();
            if (f.fail_state) {
                return nullptr;
            }
            f.seeds.push_back(seed);
            f.states_alive++;
            return reinterpret_cast<mtmd_gen_state *>(new char(0));
        };
        s.state_free = [](mtmd_gen_state * st) {
            if (st != nullptr) {
                self()->states_alive--;
                delete reinterpret_cast<char *>(st);
            }
        };
        s.state_reset = [](mtmd_gen_state * st) {
            if (st != nullptr) {
                self()->state_resets++;
            }
        };
        s.read_tensor = [](mtmd_context *, const char * name, float * dst, size_t capacity) -> size_t {
            fake_gen_audio & f = *self();
            const auto it = f.tensors.find(name);
            if (it == f.tensors.end()) {
                return 0;
            }
            const std::vector<float> & v = it->second;
            if (dst == nullptr) {
                return v.size();
            }
            if (capacity < v.size()) {
                return 0;
            }
            const size_t n = v.size() - std::min(f.short_read, v.size());
            if (n > 0) {
                std::memcpy(dst, v.data(), n * sizeof(float));
            }
            return n;
        };
        s.voice_name = [](mtmd_context *, int32_t index) -> const char * {
            fake_gen_audio & f = *self();
            return index >= 0 && (size_t) index < f.voices.size() ? f.voices[(size_t) index].c_str() : nullptr;
        };
    }
    ~fake_gen_audio() {
        mtmd_gen_audio_services_current() = saved_;
        self() = nullptr;
    }
    fake_gen_audio(const fake_gen_audio &) = delete;
    fake_gen_audio & operator=(const fake_gen_audio &) = delete;

private:
    static fake_gen_audio *& self() {
        static fake_gen_audio * p = nullptr;
        return p;
    }
    mtmd_gen_audio_services saved_;
};

}   // namespace tarn_test
