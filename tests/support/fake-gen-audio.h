#pragma once
// A recording stand-in for the multimodal context's generation calls: the projector's info is
// scripted, every process request is recorded (mode and feature values) and answered with scripted
// samples, and generation states are counted. Installed for the fixture's lifetime.
#include "mtmd-gen-audio.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarn_test {

struct fake_gen_audio {
    struct call {
        int32_t mode = -1;
        std::vector<float> feats;
    };

    mtmd_gen_audio_info info = {0, 0, 1, 0, "", 0};
    std::vector<float> samples;   // what every process call hands back
    int32_t process_rc = 0;
    bool fail_state = false;
    std::vector<call> calls;
    std::vector<uint32_t> seeds;   // of every state made
    int32_t states_alive = 0;

    fake_gen_audio() : saved_(mtmd_gen_audio_services_current()) {
        self() = this;
        mtmd_gen_audio_services & s = mtmd_gen_audio_services_current();
        s.get_info = [](mtmd_context *) { return self()->info; };
        s.defaults = [](mtmd_context *) { return mtmd_gen_audio_params(); };
        s.process = [](mtmd_context *, mtmd_gen_state * st, const mtmd_gen_audio_params * p,
                       mtmd_gen_audio_output * out) -> int32_t {
            fake_gen_audio & f = *self();
            *out = mtmd_gen_audio_output();
            call c;
            c.mode = st == nullptr ? -2 : p->mode;
            if (p->feats != nullptr) {
                c.feats.assign(p->feats, p->feats + p->n_feats);
            }
            f.calls.push_back(c);
            if (f.process_rc != 0) {
                return f.process_rc;
            }
            out->samples = f.samples.data();
            out->n_samples = f.samples.size();
            return 0;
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
