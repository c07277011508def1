// Clips of any length a request can send reach each audio family's preprocessor: each is prepared
// or refused, and none stops the process (each family runs in a child so that an abort is seen as
// one).
#include "audio/mtmd-audio-preproc.h"
#include "context/mtmd-context.h"
#include "mtmd.h"

#include "abort-capture.h"
#include "mtmd-cpu-params.h"
#include "mtmd-log-lines.h"
#include "mtmd-quiet-log.h"
#include "projector-fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

const ::testing::Environment * const k_quiet_log = ::testing::AddGlobalTestEnvironment(new mtmd_quiet_log);

// Lengths around the frame, hop and window sizes a clip is cut by, up to a few 30-second windows.
const std::vector<int64_t> & lengths() {
    static const std::vector<int64_t> n = {0,    1,    2,    159,   160,    161,    399,    400,    401,
                                           1599, 1600, 1601, 16000, 479999, 480000, 480001, 960001, 1440000};
    return n;
}

// inkling's fixed front end refuses a file of other sizes at load, not at its first clip.
TEST(AudioPreprocEdges, FrontEndSizesAreCheckedAtLoad) {
    projector_file f(3);
    f.add_model(projector_fixture_audio_type("inkling"), projector_audio_test_dims());
    const std::string path = f.write_temp("audio-preproc-sizes");
    mtmd_context_params p = tarn_test::mtmd_cpu_test_params();
    mtmd_log_lines log;
    mtmd_context * ctx = mtmd_init_from_file(path.c_str(), nullptr, p);
    EXPECT_EQ(ctx, nullptr);
    mtmd_free(ctx);
    const std::string want = "mtmd_init_from_file: error: init_audio: inkling clips are cut with a n_mel_bins of 80, "
                             "but the projector's is " +
                             std::to_string(projector_audio_test_dims().n_mel_bins) + "\n\n";
    EXPECT_TRUE(log.has(want, NABLA_LOG_LEVEL_ERROR)) << (log.lines.empty() ? "" : log.lines.back());
    std::remove(path.c_str());
}

TEST(AudioPreprocEdges, EveryAudioFamilyPreparesOrRefusesEveryLength) {
    int n_families = 0;
    for (const projector_type_desc & t : projector_fixture_types()) {
        if (t.modality != "audio" || projector_fixture_in_gen_file(t.type_name)) {
            continue;
        }
        projector_file f(3);
        f.add_model(t, projector_audio_test_dims());
        const std::string path = f.write_temp("audio-preproc-edges");
        const abort_result r = run_expect_abort([&] {
            mtmd_context_params p = tarn_test::mtmd_cpu_test_params();
            mtmd_context * ctx = mtmd_init_from_file(path.c_str(), nullptr, p);
            if (ctx == nullptr || ctx->audio_preproc == nullptr) {
                fprintf(stderr, "no preprocessor\n");
                mtmd_free(ctx);
                return;
            }
            for (const int64_t n : lengths()) {
                std::vector<float> pcm((size_t) n);
                for (size_t i = 0; i < pcm.size(); ++i) {
                    pcm[i] = 0.25f * std::sin(0.01f * (float) i);
                }
                fprintf(stderr, "length %lld: ", (long long) n);
                try {
                    mtmd_audio_preproc_out out;
                    mtmd_audio_preprocess(*ctx->audio_preproc, out, pcm.data(), n);
                    const bool ok = !out.entries.empty() && mtmd_audio_materialize(*ctx->audio_preproc, out);
                    fprintf(stderr, "%s\n", ok ? "prepared" : "refused");
                } catch (const std::exception & e) {
                    fprintf(stderr, "refused: %s\n", e.what());
                }
            }
            mtmd_free(ctx);
        });
        std::remove(path.c_str());
        if (r.err.find("no preprocessor") != std::string::npos) {
            // refused at load (above) or a type whose clips go through the streaming interface
            EXPECT_TRUE(t.type_name == "inkling" || t.type_name == "voxtral_rt") << t.type_name << "\n" << r.err;
            continue;
        }
        ++n_families;
        EXPECT_FALSE(r.aborted) << t.type_name << "\n" << r.err;
        EXPECT_TRUE(r.exited) << t.type_name << "\n" << r.err;
        size_t n = 0;
        for (size_t at = r.err.find("length "); at != std::string::npos; at = r.err.find("\nlength ", at + 1)) {
            ++n;
        }
        EXPECT_EQ(n, lengths().size()) << t.type_name << "\n" << r.err;
    }
    EXPECT_GT(n_families, 15);
}

}   // namespace
