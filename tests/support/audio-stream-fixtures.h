#pragma once
// The tiny streaming audio encoders (audio-stream-projectors.h) loaded into a context beside the
// tiny "tarn" text model.
#include "audio-stream-projectors.h"
#include "mtmd-log-lines.h"
#include "mtmd-media-env.h"
#include "projector-fixtures.h"
#include "tarn-log-capture.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarn_test {

// A context of one streaming kind beside the tiny text model.
struct stream_env {
    model_dir dir;
    tarn_model * text = nullptr;
    ctx_ptr ctx;

    // The loads are quiet; a context that fails prints what the library said.
    explicit stream_env(const std::string & kind) {
        {
            tarn_log_capture quiet;
            text = tarn_model_load_from_file(write_server_program_model(dir).c_str(), tarn_model_default_params());
        }
        mtmd_context_params p = mtmd_context_params_default();
        p.use_gpu = false;
        p.warmup = false;
        p.n_threads = 2;
        mtmd_log_lines log;
        ctx.reset(mtmd_init_from_file(stream_projector_path(kind).c_str(), text, p));
        if (!ctx) {
            for (const std::string & l : log.lines) {
                fprintf(stderr, "%s", l.c_str());
            }
        }
    }
    ~stream_env() {
        ctx.reset();
        tarn_model_free(text);
    }
};

}   // namespace tarn_test
