// The audio records of every class, as the multimodal context gets them from preprocessing
// (shapes at tokenization), and the encoder token count the model queries give each of them,
// checked against the counts worked out by hand from the token rules of each family.
#include "audio/mtmd-audio-preproc-select.h"
#include "audio/mtmd-audio-preproc.h"
#include "loader/mtmd-model.h"
#include "loader/mtmd-projector-types.h"

#include "audio-preproc-harness.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using tarn_test::audio_clip;
using tarn_test::hann;

namespace {

mtmd_hparams base_hparams(int32_t n_mel, int32_t n_fft, int32_t window, int32_t hop) {
    mtmd_hparams hp;
    hp.n_mel_bins = n_mel;
    hp.audio_sample_rate = 16000;
    hp.audio_n_fft = n_fft;
    hp.audio_window_len = window;
    hp.audio_hop_len = hop;
    return hp;
}

TEST(AudioPreprocTokens, RecordsAndTokenCountsPerClass) {
    struct token_case {
        int32_t type;
        int64_t n;
        std::function<void(mtmd_hparams &)> edit;
        std::vector<int64_t> cols;
        std::vector<int32_t> tokens;
    };
    auto none = [](mtmd_hparams &) {};
    const token_case cases[] = {
        // 1001 frames in 800 + 300 columns: 8 × 13 and 3 × 13 tokens
        {PROJECTOR_TYPE_QWEN3A, 160000, none, {800, 300}, {104, 39}},
        // 60-second windows of 150 s: 6000, 6000, 3000 columns, one token per 8
        {PROJECTOR_TYPE_DOTS3NOTE_A,
         2400000,
         [](mtmd_hparams & hp) { hp.audio_chunk_len = 60; },
         {6000, 6000, 3000},
         {750, 750, 375}},
        // 4.02 s in 4-second windows: the 2-column tail is dropped
        {PROJECTOR_TYPE_HIGGS_AUDIO, 64320, [](mtmd_hparams & hp) { hp.audio_chunk_len = 4; }, {400}, {50}},
        // 101 frames -> 50 pairs; windows of 15 columns, 3 tokens each
        {PROJECTOR_TYPE_GRANITE_SPEECH,
         16000,
         [](mtmd_hparams & hp) {
             hp.n_mel_bins = 16;
             hp.audio_proj_window_size = 15;
             hp.audio_proj_downsample_rate = 5;
         },
         {50},
         {12}},
        // 16000 -> 16080 samples, 99 frames, three halvings
        {PROJECTOR_TYPE_LFM3A, 16000, none, {99}, {13}},
        {PROJECTOR_TYPE_INKLING,
         1601,
         [](mtmd_hparams & hp) {
             hp.n_mel_bins = 80;
             hp.audio_n_fft = 1600;
             hp.audio_window_len = 1600;
             hp.audio_hop_len = 800;
         },
         {3},
         {3}},
        {PROJECTOR_TYPE_LFM2A, 16000, [](mtmd_hparams & hp) { hp.audio_n_fft = 512; }, {101}, {13}},
        {PROJECTOR_TYPE_D1OMNI_A, 640000, [](mtmd_hparams & hp) { hp.audio_n_fft = 512; }, {3000}, {375}},
        {PROJECTOR_TYPE_PARAKEET,
         16000,
         [](mtmd_hparams & hp) {
             hp.audio_n_fft = 512;
             hp.subsampling_factor = 8;
             hp.window = hann(400, false);
             hp.mel_filters.assign((size_t) hp.n_mel_bins * 257, 0.01f);
         },
         {101},
         {13}},
        {PROJECTOR_TYPE_NEMOTRON_TRANSCRIBE,
         16000,
         [](mtmd_hparams & hp) {
             hp.audio_n_fft = 512;
             hp.subsampling_factor = 8;
             hp.window = hann(400, false);
             hp.mel_filters.assign((size_t) hp.n_mel_bins * 257, 0.01f);
         },
         {100},
         {13}},
        // 31 s: 2999 and 99 frames, one token per 4 rounded up
        {PROJECTOR_TYPE_GEMMA4A,
         496000,
         [](mtmd_hparams & hp) {
             hp.audio_n_fft = 512;
             hp.audio_window_len = 320;
         },
         {2999, 99},
         {750, 25}},
        {PROJECTOR_TYPE_MIMO_AUDIO, 16000, [](mtmd_hparams & hp) { hp.audio_local_group_size = 4; }, {101}, {7}},
        // a speaker reference is one embedding
        {PROJECTOR_TYPE_QWEN3TTS_SPKENC,
         24000,
         [](mtmd_hparams & hp) {
             hp.audio_sample_rate = 24000;
             hp.audio_n_fft = 1024;
             hp.audio_window_len = 1024;
             hp.audio_hop_len = 256;
         },
         {93},
         {1}},
        // the waveform classes: one token per encoder step of samples, gemma4ua one per column
        {PROJECTOR_TYPE_GEMMA4UA, 16000, [](mtmd_hparams & hp) { hp.n_mel_bins = 640; }, {25}, {25}},
        {PROJECTOR_TYPE_VIBEVOICE_ASR,
         1680000,
         [](mtmd_hparams & hp) {
             hp.n_mel_bins = 1;
             hp.audio_sample_rate = 24000;
             hp.audio_chunk_len = 30;
             hp.audio_patch_sizes = {2, 2, 4, 5, 8, 5};
             hp.audio_receptive_field = 64000;
         },
         {720000, 784000, 304000},
         {225, 225, 75}},
        {PROJECTOR_TYPE_POCKETTTS_SPKENC,
         24000,
         [](mtmd_hparams & hp) {
             hp.audio_sample_rate = 24000;
             hp.mimi_downsample = 16;
         },
         {24960},
         {13}},
        {PROJECTOR_TYPE_VOXCPM2_SPKENC,
         16000,
         [](mtmd_hparams & hp) {
             hp.audio_patch_sizes = {2, 5, 8, 8, 4};
         },
         {17920},
         {7}},
        {PROJECTOR_TYPE_FISH_S2_SPKENC,
         44100,
         [](mtmd_hparams & hp) {
             hp.audio_sample_rate = 44100;
             hp.audio_patch_sizes = {2, 4, 8, 8, 2, 2};
         },
         {45056},
         {22}},
        {PROJECTOR_TYPE_MUSE_SPARK_AUDIO,
         24000,
         [](mtmd_hparams & hp) {
             hp.audio_sample_rate = 24000;
             hp.audio_patch_sizes = {2, 5, 8, 8, 4};
         },
         {25600},
         {10}},
        // speaker references: one embedding per record
        {PROJECTOR_TYPE_ZONOS3_SPKENC, 16000, [](mtmd_hparams & hp) { hp.n_mel_bins = 80; }, {98}, {1}},
        {PROJECTOR_TYPE_CHATTERBOX_SPKENC,
         48000,
         [](mtmd_hparams & hp) { hp.n_mel_bins = 80; },
         {298, 300, 300, 150, 314},
         {1, 1, 1, 1, 1}},
    };
    for (const token_case & c : cases) {
        SCOPED_TRACE(mtmd_projector_type_name(c.type));
        mtmd_model model;
        model.proj_type = (projector_type) c.type;
        model.modality = MTMD_MODALITY_AUDIO;
        model.hparams = base_hparams(8, 400, 400, 160);
        c.edit(model.hparams);
        mtmd_audio_preproc_choice ch = mtmd_select_audio_preprocessor(c.type, model.hparams);
        ASSERT_NE(ch.preproc, nullptr);
        tarn_test::init_audio_preproc(*ch.preproc);
        const std::vector<float> x = audio_clip(c.n, 30u);
        mtmd_audio_preproc_out out;
        mtmd_audio_preprocess(*ch.preproc, out, x.data(), c.n);
        ASSERT_EQ(out.entries.size(), c.cols.size());
        // the log-mel classes leave their values for later; the others compute them at once
        const bool deferred = ch.preproc->params.cache != nullptr;
        EXPECT_EQ(out.samples.size(), deferred ? (size_t) c.n : 0u);
        for (size_t i = 0; i < out.entries.size(); i++) {
            EXPECT_EQ(out.entries[i].nx(), c.cols[i]) << "entry " << i;
            EXPECT_EQ(mtmd_model_n_output_tokens(model, out.entries[i]), c.tokens[i]) << "entry " << i;
        }
    }
}

}   // namespace
