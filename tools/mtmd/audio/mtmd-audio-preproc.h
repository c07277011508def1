// Audio preprocessors: one per loaded audio projector, turning a clip of mono float PCM into the
// feature matrices its encoder reads, with the spectrogram values of the log-mel classes computed
// late (shapes at tokenization, values just before encoding). The selection by projector type is
// mtmd_select_audio_preprocessor.
#pragma once

#include "mtmd-audio-mel.h"
#include "image/mtmd-image.h"
#include "loader/mtmd-model.h"

#include <cstdint>
#include <memory>
#include <vector>

class mtmd_audio_preprocessor {
public:
    // hparams is not owned and must outlive the preprocessor.
    explicit mtmd_audio_preprocessor(const mtmd_hparams & hparams) : hparams(&hparams) {}
    virtual ~mtmd_audio_preprocessor() = default;
    mtmd_audio_preprocessor(const mtmd_audio_preprocessor &) = delete;
    mtmd_audio_preprocessor & operator=(const mtmd_audio_preprocessor &) = delete;

    // Builds the tables and params once, after the owner has set params.n_threads and params.sched.
    virtual void initialize() {}
    // Appends the records of one clip to out; false when the clip cannot be processed. dims_only:
    // the records' shapes are final, their values placeholders.
    virtual bool process(const float * samples, int64_t n_samples, std::vector<mtmd_audio_mel> & out,
                         bool dims_only) = 0;

    const mtmd_hparams * hparams;
    mtmd_log_mel_params params;
};

// The three fatal checks every log-mel preprocessor makes before computing: the tables exist.
void mtmd_audio_check_tables(const mtmd_audio_cache & cache);

// A record of columns [a, b) of every row of mel, with n_samples = b - a.
mtmd_audio_mel mtmd_audio_mel_columns(const mtmd_audio_mel & mel, int64_t a, int64_t b);

// The shared set-up of a log-mel front end: tables of audio_n_fft, a Hann window of
// audio_window_len (periodic or symmetric), a bank of `bands` bands up to half the sample rate, and
// params sized from the hyper-parameters with cache pointing at the tables. The flags and floors
// are the caller's.
void mtmd_audio_setup_log_mel(const mtmd_hparams & hp, mtmd_audio_cache & cache, mtmd_log_mel_params & params,
                              int64_t bands, bool periodic, bool area_norm, bool htk);

// Log-mel windows of 3000 frames, as whisper-style encoders read them.
class mtmd_audio_preprocessor_whisper : public mtmd_audio_preprocessor {
public:
    using mtmd_audio_preprocessor::mtmd_audio_preprocessor;
    void initialize() override;
    bool process(const float * samples, int64_t n_samples, std::vector<mtmd_audio_mel> & out, bool dims_only) override;

    mtmd_audio_cache cache;
};

// The result of preprocessing one clip.
struct mtmd_audio_preproc_out {
    std::vector<mtmd_image_f32> entries;   // one per record; no values while they are pending
    std::vector<float> samples;            // the clip, kept while its values are pending
};

// Shapes now; for a preprocessor with tables (params.cache set) the values are left for
// mtmd_audio_materialize and the samples kept. Empty entries afterwards mean failure.
mtmd_audio_preproc_out & mtmd_audio_preprocess(mtmd_audio_preprocessor & preproc, mtmd_audio_preproc_out & output,
                                               const float * samples, int64_t n_samples);
// Computes pending values; true when nothing was pending or they were computed. On false the
// output is left as it was.
bool mtmd_audio_materialize(mtmd_audio_preprocessor & preproc, mtmd_audio_preproc_out & output);
