// Speech generation helper of the multimodal library: the settings record a speech request
// carries. Only the fields the server reads and writes are declared so far.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct mtmd_helper_gen_audio_params {
    int32_t top_k;           // default 50
    float top_p;             // default 1.0
    float temperature;       // default -1.0: the family's own
    uint32_t seed;           // default 0
    float speed;             // default 1.0
    float loudness;          // LUFS; default 0.0: the model's own
    float cfg_scale;         // default 0.0: the model's own
    int32_t flow_steps;      // default 0: the model's own
    bool stream;             // default false: the output is taken once at the end
    int32_t output_format;   // 0 raw float samples, 1 a WAVE file; default 1
};

// The record with its defaults.
struct mtmd_helper_gen_audio_params mtmd_helper_gen_audio_params_default(void);

#ifdef __cplusplus
}
#endif
