// The speech helper's settings defaults.
#include "mtmd-helper-gen.h"

// Returned by value, so a caller can alter its copy without affecting what later calls return.
mtmd_helper_gen_audio_params mtmd_helper_gen_audio_params_default(void) {
    mtmd_helper_gen_audio_params p;
    p.top_k = 50;
    p.top_p = 1.0f;
    p.temperature = -1.0f;
    p.seed = 0;
    p.speed = 1.0f;
    p.loudness = 0.0f;
    p.cfg_scale = 0.0f;
    p.flow_steps = 0;
    p.stream = false;
    p.output_format = 1;
    return p;
}
