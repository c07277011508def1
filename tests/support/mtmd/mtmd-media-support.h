#pragma once
// Shared by the media-decoding tests: program lookup (outside-programs.h), a capture of the helper
// log channel, and contexts that hold only the projector types a video plan looks at.

#include "context/mtmd-context.h"
#include "base/mtmd-helper-log.h"
#include "image/mtmd-image-preproc.h"
#include "loader/mtmd-model.h"
#include "loader/mtmd-projector-types.h"
#include "mtmd.h"
#include "outside-programs.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace tarn_test {

// The helper channel's lines while it lives.
struct helper_log {
    std::vector<std::string> lines;
    std::vector<std::string> errors;   // the lines above debug level
    helper_log() { mtmd_helper_log_set(callback, this); }
    ~helper_log() { mtmd_helper_log_set(nullptr, nullptr); }
    helper_log(const helper_log &) = delete;
    helper_log & operator=(const helper_log &) = delete;
    static void callback(nabla_log_level level, const char * text, void * ud) {
        static_cast<helper_log *>(ud)->lines.push_back(text);
        if (level != NABLA_LOG_LEVEL_DEBUG) {
            static_cast<helper_log *>(ud)->errors.push_back(text);
        }
    }
    bool has(const std::string & line) const {
        for (const auto & l : lines) {
            if (l == line) {
                return true;
            }
        }
        return false;
    }
};

// A context with the given vision and audio projector types (null: none), the audio encoder's
// rate and, for qwen3vl_merger, its image preprocessor.
struct pairing_ctx {
    mtmd_context ctx;
    pairing_ctx(const char * vision, const char * audio, int32_t rate = 16000) {
        if (vision != nullptr) {
            ctx.model_v = std::make_unique<mtmd_model>();
            ctx.model_v->proj_type = mtmd_projector_type_from_name(vision);
            ctx.model_v->hparams.patch_size = 16;
            ctx.model_v->hparams.n_merge = 2;
            if (std::string(vision) == "qwen3vl_merger") {
                ctx.image_preproc = std::make_unique<mtmd_image_preprocessor_qwen3vl>(ctx.model_v->hparams);
            }
        }
        if (audio != nullptr) {
            ctx.model_a = std::make_unique<mtmd_model>();
            ctx.model_a->proj_type = mtmd_projector_type_from_name(audio);
            ctx.model_a->hparams.audio_sample_rate = rate;
        }
    }
};

}   // namespace tarn_test
