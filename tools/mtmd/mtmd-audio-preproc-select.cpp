// Which audio preprocessor each audio projector type gets. No audio preprocessor class is in this
// build yet, so every type that would have one is reported as not available.
#include "mtmd-audio-preproc-select.h"

#include "mtmd-log.h"
#include "mtmd-projector-types.h"

class mtmd_audio_preprocessor {
public:
    virtual ~mtmd_audio_preprocessor() = default;
};

void mtmd_audio_preprocessor_deleter::operator()(mtmd_audio_preprocessor * p) const { delete p; }

mtmd_audio_preprocessor_ptr mtmd_select_audio_preprocessor(const mtmd_model & model, int32_t n_threads,
                                                           nabla_backend_sched_t sched) {
    (void) n_threads;
    (void) sched;
    if (model.proj_type == PROJECTOR_TYPE_VOXTRAL_RT || model.proj_type == PROJECTOR_TYPE_MOSHI) {
        return nullptr;
    }
    MTMD_LOG_ERROR("%s: the audio preprocessor of audio projector type %s is not available\n", "init_audio",
                   mtmd_projector_type_name(model.proj_type).c_str());
    return nullptr;
}
