/*
 * Provides the table of functions behind audio generation, filled with fallbacks for a model that
 * has none. The current table is one object for the whole process, handed out by reference, so a
 * replaced entry is seen by later callers.
 */
#include "mtmd-gen-audio.h"

#include "mtmd-log.h"

namespace {

mtmd_gen_audio_info no_info(mtmd_context *) { return mtmd_gen_audio_info(); }

mtmd_gen_audio_params plain_defaults(mtmd_context *) { return mtmd_gen_audio_params(); }

int32_t no_process(mtmd_context *, mtmd_gen_state *, const mtmd_gen_audio_params *, mtmd_gen_audio_output * out) {
    // The output is reset before the failure is reported, so a caller that ignores the return
    // value finds no stale results.
    if (out != nullptr) {
        *out = mtmd_gen_audio_output();
    }
    MTMD_LOG_ERROR("%s: model does not support audio generation\n", "mtmd_gen_audio_process");
    return 1;
}

mtmd_gen_state * no_state(mtmd_context *, uint32_t) {
    MTMD_LOG_ERROR("%s: model does not support audio generation\n", "mtmd_gen_state_init");
    return nullptr;
}

void free_none(mtmd_gen_state *) {}

}   // namespace

mtmd_gen_audio_services mtmd_gen_audio_services_default() {
    mtmd_gen_audio_services s;
    s.get_info = no_info;
    s.defaults = plain_defaults;
    s.process = no_process;
    s.state_init = no_state;
    s.state_free = free_none;
    return s;
}

mtmd_gen_audio_services & mtmd_gen_audio_services_current() {
    static mtmd_gen_audio_services s = mtmd_gen_audio_services_default();
    return s;
}
