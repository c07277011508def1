// The generation step dispatcher over hand-made generation models: its refusals come before any
// graph is built; lfm3a's depth pass hands its features back as logits, its codec frames become
// the overlap-add inverse STFT of their spectra and zonos3's the band synthesis of their rows,
// each streamed over steps and flushed by a step without codes; qwen3tts puts the voice
// reference's last frames before the first chunk after a new reference and keeps drawing where it
// stood across a reset; two streams on one context serialise on its mutex.
#include "gen-context.h"
#include "gen-graph-model.h"
#include "mtmd-audio-resample-fir.h"
#include "mtmd-gen-audio.h"
#include "mtmd-gen-draws.h"
#include "mtmd-gen-state.h"
#include "mtmd-graph-factory.h"
#include "mtmd-graph.h"
#include "mtmd-log-lines.h"
#include "mtmd-quiet-log.h"
#include "models/models.h"
#include "qwen3tts-gen-fixture.h"
#include "qwen3tts-gen-reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace tarn_test;

namespace {

// Registered by the initialiser, before main starts the tests. Googletest takes ownership of the
// environment, so the pointer is never deleted here.
const ::testing::Environment * const k_quiet = ::testing::AddGlobalTestEnvironment(new mtmd_quiet_log);

using vecd = std::vector<double>;

struct state_free {
    void operator()(mtmd_gen_state * s) const { mtmd_gen_state_free(s); }
};
using state_ptr = std::unique_ptr<mtmd_gen_state, state_free>;

constexpr int64_t k_width = 8;   // the backbone width of every hand-made model here

// The same seed gives the same values within a build, but the standard does not fix how
// uniform_real_distribution maps its draws. Expected results are therefore computed from these
// values and not written down as numbers.
std::vector<float> seeded(size_t n, uint32_t seed, float lo, float hi) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float & x : v) {
        x = d(rng);
    }
    return v;
}

// Counts the graphs the factory builds for one projector type; a stub's body, when given, makes
// the graph, else a graph of one constant.
class build_counter {
public:
    using body_fn = std::function<nabla_tensor *(mtmd_graph &, const mtmd_graph_args &)>;
    // The registered maker holds a raw pointer to builds_, so the counter must stay alive and in
    // place while graphs of this type can be made, which is why copying is deleted. It counts when
    // a graph object is made, before its build() runs.
    explicit build_counter(int32_t type, body_fn body = nullptr) : type_(type) {
        std::atomic<int> * n = &builds_;
        mtmd_graph_set_test_maker(type,
                                  [n, body](mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args & a) {
                                      ++*n;
                                      return std::unique_ptr<mtmd_graph>(new stub(ctx, img, body, a));
                                  });
    }
    // Takes the maker out again, so that a later test of the same type is not served through a
    // pointer to a counter that is gone.
    ~build_counter() { mtmd_graph_set_test_maker(type_, nullptr); }
    build_counter(const build_counter &) = delete;
    build_counter & operator=(const build_counter &) = delete;
    int builds() const { return builds_.load(); }

private:
    class stub : public mtmd_graph {
    public:
        // The arguments are copied into the stub, because build() runs only after the maker has
        // returned and the caller's reference may no longer be valid by then.
        stub(mtmd_subctx & ctx, const mtmd_image_f32 & img, body_fn body, const mtmd_graph_args & a) :
            mtmd_graph(ctx, img), body_(std::move(body)), a_(a) {}
        nabla_cgraph * build() override {
            nabla_tensor * out = body_ ? body_(*this, a_) : nabla_new_tensor_1d(ctx0, NABLA_TYPE_F32, 1);
            nabla_graph_expand(gf, out);
            return gf;
        }

    private:
        body_fn body_;
        mtmd_graph_args a_;
    };
    int32_t type_;
    std::atomic<int> builds_{0};
};

// The name is how the tensor is found again in the finished graph, so it has to be the one that
// the code filling the inputs looks up. The input flag marks data that is set from outside and not
// computed.
nabla_tensor * graph_input(mtmd_graph & g, const char * name, nabla_type type, int64_t ne0, int64_t ne1 = 1) {
    nabla_tensor * t = nabla_new_tensor_2d(g.ctx0, type, ne0, ne1);
    nabla_set_name(t, name);
    nabla_set_input(t);
    return t;
}

// 0 x the sum of an input, so that the graph reads it without changing the result.
nabla_tensor * read_nothing_of(mtmd_graph & g, nabla_tensor * t) {
    // Clamping comes before the sum because an attention mask may hold minus infinity, and zero
    // times infinity would be NaN and spoil every output. Integer inputs are cast first, so one
    // helper serves codes, positions and masks.
    nabla_tensor * f = t->type == NABLA_TYPE_F32 ? t : nabla_cast(g.ctx0, t, NABLA_TYPE_F32);
    return nabla_scale(g.ctx0, nabla_sum(g.ctx0, nabla_clamp(g.ctx0, f, -1.0f, 1.0f)), 0.0f);
}

// "out_feats" = the rows of the model's "stub.table" picked by the first n codes of "inp_codes".
nabla_tensor * table_rows(mtmd_graph & g, nabla_tensor * codes, int64_t n, nabla_tensor * also_read) {
    // Only the first n entries are viewed, so the caller decides through n and the order of its
    // codes which ones pick rows: all of them for lfm3a, codebook 0 for zonos3.
    nabla_tensor * ids = nabla_view_1d(g.ctx0, codes, n, 0);
    nabla_tensor * rows = nabla_get_rows(g.ctx0, g.model.named_tensors.at("stub.table"), ids);
    rows = nabla_add(g.ctx0, rows, also_read);
    // The name is set after the addition, since nabla_add returns a new tensor and it is that one
    // which must carry it. The single value added is spread over all rows and is zero.
    nabla_set_name(rows, "out_feats");
    nabla_set_output(rows);
    return rows;
}

// A model of the type whose backbone width is k_width, with the tensors `more` adds.
std::unique_ptr<mtmd_context> context_of(projector_type type,
                                         const std::function<void(gen_graph_model &)> & more = {}) {
    gen_graph_model m(type);
    m.add("a.gen.code.out_embd.weight", {k_width, 4}, seeded(4 * k_width, 1, -1.0f, 1.0f));
    m.model.hparams.projection_dim = (int32_t) k_width;
    // The extra tensors and settings go in before upload() and before the context is made, so both
    // see the complete model. They may also override the defaults set above.
    if (more) {
        more(m);
    }
    m.upload();
    return gen_context_over(m);
}

std::unique_ptr<mtmd_context> soprano_context() {
    return context_of(PROJECTOR_TYPE_SOPRANO, [](gen_graph_model & m) {
        m.add("a.gen.wav.input.weight", {3, k_width, 4}, seeded(3 * k_width * 4, 2, -1.0f, 1.0f));
        // The tensor is reached in two ways, through the name map and through this pointer. The
        // lookup works only after the add above, as at() throws for an unknown name.
        m.model.soprano_input_w = m.model.named_tensors.at("a.gen.wav.input.weight");
    });
}

//
// Refusals
//

struct refusal_row {
    const char * what;
    projector_type type;
    std::function<void(mtmd_gen_audio_params &)> request;
    std::string message;   // with its tag
};

// Each row is a request with one reason to be refused. The checks are the same for all rows:
// return value 1, the exact log line, no graph made and no output pointer set.
TEST(GenDispatch, RefusalsComeBeforeAnyGraphIsBuilt) {
    // Static storage lets the lambdas below use these arrays without capturing them, and it keeps
    // the pointers they put into the parameters valid after the lambda has returned.
    static const std::vector<int32_t> codes4 = {1, 2, 3, 0};
    static const std::vector<int32_t> codes25(25, 1);
    static const std::vector<float> feats(4 * k_width, 0.25f);
    const std::string tag = "mtmd_gen_audio_process_impl: ";
    const std::string both = tag + "gen_wav requires exactly one of codes or feats\n";
    const std::string soprano = tag + "soprano requires at least 2 frames of features, without codes\n";
    const std::string speed = tag + "speed must be > 0\n";
    const auto wav = [](mtmd_gen_audio_params & p) { p.mode = MTMD_GEN_AUDIO_MODE_WAV; };
    const auto with_codes = [](mtmd_gen_audio_params & p, int32_t n) {
        p.codes = codes4.data();
        p.n_codes = n;
    };
    const auto with_feats = [](mtmd_gen_audio_params & p, size_t n) {
        p.feats = feats.data();
        p.n_feats = n;
    };
    // Builds a request that has both codes and features, so the speed alone can be what is
    // refused. The rule is stricter than its message: infinity is refused too, and NaN fails as
    // well. The inner lambda holds copies and can outlive this call inside the table.
    const auto kokoro_speed = [=](float s) {
        return [=](mtmd_gen_audio_params & p) {
            wav(p);
            with_codes(p, 4);
            with_feats(p, 2 * k_width);
            p.speed = s;
        };
    };
    const refusal_row rows[] = {
        {"generic waveform with codes and features", PROJECTOR_TYPE_MOSHI_GEN,
         [=](mtmd_gen_audio_params & p) {
             wav(p);
             with_codes(p, 4);
             with_feats(p, k_width);
         },
         both},
        {"generic waveform with neither", PROJECTOR_TYPE_MOSHI_GEN, wav, both},
        {"generic waveform with a codes pointer of no codes", PROJECTOR_TYPE_MOSHI_GEN,
         [=](mtmd_gen_audio_params & p) {
             wav(p);
             with_codes(p, 0);
         },
         both},
        {"voxcpm2 features not whole patches", PROJECTOR_TYPE_VOXCPM2_GEN,
         [=](mtmd_gen_audio_params & p) {
             wav(p);
             with_feats(p, 30);
         },
         tag + "voxcpm2 gen_wav needs whole patches of latents\n"},
        {"soprano with one frame of features", PROJECTOR_TYPE_SOPRANO,
         [=](mtmd_gen_audio_params & p) {
             wav(p);
             with_feats(p, k_width);
         },
         soprano},
        {"soprano with codes", PROJECTOR_TYPE_SOPRANO,
         [=](mtmd_gen_audio_params & p) {
             wav(p);
             with_feats(p, 2 * k_width);
             with_codes(p, 4);
         },
         soprano},
        {"kokoro at speed 0", PROJECTOR_TYPE_KOKORO, kokoro_speed(0.0f), speed},
        {"kokoro at speed -1", PROJECTOR_TYPE_KOKORO, kokoro_speed(-1.0f), speed},
        {"kokoro at an infinite speed", PROJECTOR_TYPE_KOKORO, kokoro_speed(std::numeric_limits<float>::infinity()),
         speed},
        {"kokoro at speed NaN", PROJECTOR_TYPE_KOKORO, kokoro_speed(std::nanf("")), speed},
        {"chatterbox without codes", PROJECTOR_TYPE_CHATTERBOX, wav, tag + "codes required for gen_wav\n"},
        {"chatterbox without a voice reference", PROJECTOR_TYPE_CHATTERBOX,
         [=](mtmd_gen_audio_params & p) {
             wav(p);
             with_codes(p, 4);
         },
         tag + "gen_wav needs a voice reference, see mtmd_gen_state_set_ref()\n"},
        {"zonos3 with 25 codes", PROJECTOR_TYPE_ZONOS3_GEN,
         [=](mtmd_gen_audio_params & p) {
             wav(p);
             p.codes = codes25.data();
             // Two frames of ten and five codes left over.
             p.n_codes = 25;
         },
         "mtmd_gen_wav_zonos3: expected whole frames of 10 codes\n"},
        {"music3 with three hidden rows", PROJECTOR_TYPE_MINIMAX_MUSIC3_GEN,
         [=](mtmd_gen_audio_params & p) { with_feats(p, 3 * k_width); },
         "mtmd_gen_code_music3: minimax_music3 needs 1 or 2 backbone hidden rows\n"},
    };
    for (const refusal_row & r : rows) {
        SCOPED_TRACE(r.what);
        // Declared before the context and the state, so it is destroyed after them and the maker
        // stays registered as long as they exist.
        build_counter builds(r.type);
        std::unique_ptr<mtmd_context> ctx = r.type == PROJECTOR_TYPE_SOPRANO ? soprano_context() : context_of(r.type);
        if (r.type == PROJECTOR_TYPE_ZONOS3_GEN) {
            // the synthesiser is made before the count is checked
            ctx->model_gen->zonos3_mixer.assign(14, 0.1f);
            ctx->model_gen->zonos3_resample.assign(735 * 736, 0.001f);
        }
        state_ptr st(mtmd_gen_state_init(ctx.get(), 3));
        ASSERT_NE(st, nullptr);
        mtmd_gen_audio_params p;
        r.request(p);
        mtmd_gen_audio_output out;
        mtmd_log_lines log;
        EXPECT_EQ(mtmd_gen_audio_process(ctx.get(), st.get(), &p, &out), 1);
        // The match includes the function tag and the newline. If it fails, the last line logged
        // is printed, which usually tells which other check came first.
        EXPECT_TRUE(log.has(r.message, NABLA_LOG_LEVEL_ERROR)) << (log.lines.empty() ? "" : log.lines.back());
        EXPECT_EQ(builds.builds(), 0);
        EXPECT_EQ(out.samples, nullptr);
        EXPECT_EQ(out.codes, nullptr);
    }
}

TEST(GenDispatch, ContextsAndStatesAreCheckedFirst) {
    build_counter builds(PROJECTOR_TYPE_MOSHI_GEN);
    std::unique_ptr<mtmd_context> ctx = context_of(PROJECTOR_TYPE_MOSHI_GEN);
    // A second context of the same type shows that a state belongs to the context it was made for
    // and that an equal model type is not enough.
    std::unique_ptr<mtmd_context> other = context_of(PROJECTOR_TYPE_MOSHI_GEN);
    state_ptr foreign(mtmd_gen_state_init(other.get(), 3));
    ASSERT_NE(foreign, nullptr);
    mtmd_context bare;   // no generation model
    mtmd_gen_audio_params p;
    mtmd_gen_audio_output out;
    mtmd_log_lines log;
    // The state passed here does not belong to this context either, yet the message is about the
    // model, so the model is checked before the state.
    EXPECT_EQ(mtmd_gen_audio_process(&bare, foreign.get(), &p, &out), 1);
    EXPECT_TRUE(
        log.has("mtmd_gen_audio_process_impl: model does not support audio generation\n", NABLA_LOG_LEVEL_ERROR));
    EXPECT_EQ(mtmd_gen_audio_process(ctx.get(), nullptr, &p, &out), 1);
    EXPECT_EQ(mtmd_gen_audio_process(ctx.get(), foreign.get(), &p, &out), 1);
    // One line each for the null state and the foreign one.
    EXPECT_EQ(log.count("mtmd_gen_audio_process_impl: invalid gen state\n", NABLA_LOG_LEVEL_ERROR), 2u);
    EXPECT_EQ(builds.builds(), 0);
}

//
// lfm3a: codec spectra through the streaming inverse STFT
//

constexpr int32_t k_lfm3a_n_fft = 16;
// With a hop of 4 and a transform of 16, a sample in the middle of a stream is the sum of four
// overlapping frames, so every step depends on frames of the steps before it.
constexpr int32_t k_lfm3a_hop = 4;
// A real transform of 16 points has 16 / 2 + 1 = 9 distinct bins.
constexpr int32_t k_lfm3a_bins = k_lfm3a_n_fft / 2 + 1;
// Codes used with these tables must lie in 0 to 15.
constexpr int64_t k_table_rows = 16;

// The codec network is replaced by a table lookup, one code to one spectrum, so the audio depends
// only on the inverse STFT that the dispatcher runs. A table row holds 9 log magnitudes and then 9
// phases, the order in which ref_lfm3a reads it.
struct lfm3a_env {
    // loud_row above 0: that table row's log magnitudes are loud_log_mag
    explicit lfm3a_env(int64_t loud_row = -1, float loud_log_mag = 0.0f) :
        table(seeded(2 * k_lfm3a_bins * k_table_rows, 11, -1.0f, 0.5f)),
        builds(PROJECTOR_TYPE_LFM3A_GEN, [](mtmd_graph & g, const mtmd_graph_args & a) {
            const int64_t n = a.n_frames;
            nabla_tensor * codes = graph_input(g, "inp_codes", NABLA_TYPE_I32, n);
            nabla_tensor * pos = graph_input(g, "positions", NABLA_TYPE_I32, n);
            // The 4 is the attention window and has to match n_frames_w below: n new frames look
            // at themselves and at three past ones, which for two frames makes the mask 5 by 2.
            nabla_tensor * mask = graph_input(g, "attn_mask", NABLA_TYPE_F32, n + 4 - 1, n);
            // Both inputs are tied to the output with weight zero. An input that the output does
            // not depend on would not be part of the graph.
            nabla_tensor * reads = nabla_add(g.ctx0, read_nothing_of(g, pos), read_nothing_of(g, mask));
            return table_rows(g, codes, n, reads);
        }) {
        // the phases run over a full turn and more
        for (int64_t r = 0; r < k_table_rows; ++r) {
            for (int32_t k = 0; k < k_lfm3a_bins; ++k) {
                table[(size_t) (r * 2 * k_lfm3a_bins + k_lfm3a_bins + k)] *= 4.0f;
                // The default of -1 matches no row and leaves the table as seeded.
                if (r == loud_row) {
                    table[(size_t) (r * 2 * k_lfm3a_bins + k)] = loud_log_mag;
                }
            }
        }
        ctx = context_of(PROJECTOR_TYPE_LFM3A_GEN, [this](gen_graph_model & m) {
            m.add("a.gen.code.embd.weight", {k_width, k_table_rows, 1}, seeded(k_width * k_table_rows, 3, -1, 1));
            m.add("a.gen.wav.quant.first.codebook.weight", {4, k_table_rows}, seeded(4 * k_table_rows, 4, -1, 1));
            m.model.rvq_first_codebook = m.model.named_tensors.at("a.gen.wav.quant.first.codebook.weight");
            m.add("stub.table", {2 * k_lfm3a_bins, k_table_rows}, table);
            m.model.hparams.audio_n_fft = k_lfm3a_n_fft;
            m.model.hparams.audio_hop_len = k_lfm3a_hop;
            m.model.hparams.n_frames_w = 4;
        });
    }

    // Kept so that ref_lfm3a can compute the expected audio from the very values the model was
    // given. It comes before builds and ctx because the constructor needs it filled when the model
    // is made.
    std::vector<float> table;
    build_counter builds;
    // Last of the members, so the context is destroyed first, while the counter's maker is still
    // registered.
    std::unique_ptr<mtmd_context> ctx;
};

int32_t wav_step(mtmd_context * ctx, mtmd_gen_state * st, const std::vector<int32_t> & codes,
                 std::vector<float> & audio) {
    mtmd_gen_audio_params p;
    p.mode = MTMD_GEN_AUDIO_MODE_WAV;
    // An empty list becomes a null pointer with a count of 0, which the dispatcher takes as the
    // flush of the stream.
    p.codes = codes.empty() ? nullptr : codes.data();
    p.n_codes = (int32_t) codes.size();
    mtmd_gen_audio_output out;
    const int32_t rc = mtmd_gen_audio_process(ctx, st, &p, &out);
    // Samples are appended only on success, so a refused call leaves the collected audio as it
    // was. They are copied at once and do not depend on the output staying valid across calls.
    if (rc == 0) {
        audio.insert(audio.end(), out.samples, out.samples + out.n_samples);
    }
    return rc;
}

// The whole overlap-add of the frames' inverse transforms under a periodic Hann window, divided
// by the summed squared window, without the (n_fft - hop) / 2 samples at each end.
vecd ref_lfm3a(const std::vector<float> & table, const std::vector<int32_t> & codes) {
    const int n = k_lfm3a_n_fft, h = k_lfm3a_hop, nb = k_lfm3a_bins;
    // Seven frames cover 7 * 4 + 12 = 40 samples. Without 6 at each end 28 remain, which is one
    // hop for each frame.
    const size_t len = codes.size() * (size_t) h + (size_t) (n - h);
    vecd ola(len, 0.0), wsum(len, 0.0);
    for (size_t m = 0; m < codes.size(); ++m) {
        const float * row = table.data() + (size_t) codes[m] * 2 * nb;
        for (int i = 0; i < n; ++i) {
            double x = 0.0;
            for (int k = 0; k < nb; ++k) {
                const double mag = std::exp((double) row[k]);
                const double ph = row[nb + k];
                // Bins 0 and n / 2 occur once in the full spectrum. Each of the others stands for
                // itself and its conjugate partner and counts twice.
                const double c = (k == 0 || k == n / 2) ? 1.0 : 2.0;
                x += c * mag * std::cos(ph + 2.0 * M_PI * k * i / n);
            }
            x /= n;
            // Dividing by n and not by n - 1 makes the window periodic: it is 0 at i = 0, and its
            // second zero would fall on i = n, outside the frame.
            const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / n);
            ola[m * h + (size_t) i] += x * w;
            wsum[m * h + (size_t) i] += w * w;
        }
    }
    vecd out;
    for (size_t t = (size_t) (n - h) / 2; t + (size_t) (n - h) / 2 < len; ++t) {
        // Where the summed squared window is close to zero, dividing would blow up rounding
        // errors, so the sum is taken as it is.
        out.push_back(wsum[t] > 1e-8 ? ola[t] / wsum[t] : ola[t]);
    }
    return out;
}

void expect_near(const std::vector<float> & got, const vecd & want, double tol) {
    // The sizes must agree before the loop indexes both vectors. Inside it, ASSERT stops at the
    // first wrong sample instead of reporting thousands.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i], want[i], tol) << "sample " << i;
    }
}

TEST(GenDispatch, Lfm3aStepsThenAFlushGiveTheOverlapAddOfTheCodecSpectra) {
    lfm3a_env env;
    state_ptr st(mtmd_gen_state_init(env.ctx.get(), 1));
    ASSERT_NE(st, nullptr);
    // Steps of two, one and four frames. All are shorter than or equal to the four frames that
    // overlap, so the held tail matters in each step after the first.
    const std::vector<std::vector<int32_t>> steps = {{3, 7}, {12}, {0, 15, 5, 9}};
    std::vector<int32_t> all;
    std::vector<float> audio;
    for (const auto & s : steps) {
        const size_t before = audio.size();
        ASSERT_EQ(wav_step(env.ctx.get(), st.get(), s, audio), 0);
        // whole hops, the first step without the head skip
        const size_t hops = s.size() * (size_t) k_lfm3a_hop - (all.empty() ? (k_lfm3a_n_fft - k_lfm3a_hop) / 2 : 0);
        // The first step returns 2 * 4 - 6 = 2 samples, the others 4 and 16. The flush adds the
        // last 6, which makes the 28 that the reference has for seven frames.
        EXPECT_EQ(audio.size() - before, hops);
        all.insert(all.end(), s.begin(), s.end());
    }
    ASSERT_EQ(wav_step(env.ctx.get(), st.get(), {}, audio), 0);
    expect_near(audio, ref_lfm3a(env.table, all), 1e-4);
    // One graph for each step with codes. The flush only empties the held tail and builds none.
    EXPECT_EQ(env.builds.builds(), 3);

    // the flush left the stream as new: the first step again gives what it gave first
    std::vector<float> again, first;
    ASSERT_EQ(wav_step(env.ctx.get(), st.get(), steps[0], again), 0);
    state_ptr fresh(mtmd_gen_state_init(env.ctx.get(), 1));
    ASSERT_EQ(wav_step(env.ctx.get(), fresh.get(), steps[0], first), 0);
    // Exact equality is asked for, since both states run the same computation on the same codes. A
    // tail or a head skip left over from before the flush would show here.
    EXPECT_EQ(again, first);
}

// Spectra far beyond full scale, up to magnitudes a float cannot hold, give finite samples clipped
// to [-1, 1]; the inverse transform itself does not bound them.
TEST(GenDispatch, Lfm3aSamplesAreClippedToFullScale) {
    // A log magnitude of 8 is a magnitude of about 2981. One of 200 is about 7e86, far above the
    // largest float of about 3.4e38, but still finite in the reference, which computes in double.
    const struct {
        const char * what;
        float log_mag;
    } rows[] = {
        {"loud", 8.0f},
        {"beyond a float", 200.0f},
    };
    for (const auto & row : rows) {
        SCOPED_TRACE(row.what);
        lfm3a_env env(1, row.log_mag);
        state_ptr st(mtmd_gen_state_init(env.ctx.get(), 1));
        ASSERT_NE(st, nullptr);
        std::vector<float> audio;
        ASSERT_EQ(wav_step(env.ctx.get(), st.get(), {3, 1, 1, 7}, audio), 0);
        ASSERT_EQ(wav_step(env.ctx.get(), st.get(), {}, audio), 0);
        const vecd want = ref_lfm3a(env.table, {3, 1, 1, 7});
        ASSERT_EQ(audio.size(), want.size());
        size_t clipped = 0;
        for (size_t i = 0; i < audio.size(); ++i) {
            ASSERT_TRUE(std::isfinite(audio[i])) << i;
            ASSERT_LE(std::fabs(audio[i]), 1.0f) << i;
            clipped += std::fabs(audio[i]) == 1.0f ? 1 : 0;
            // Samples are compared only where the reference is well inside full scale, because
            // clipping leaves the others nothing to compare with.
            if (std::isfinite(want[i]) && std::fabs(want[i]) < 0.5) {
                EXPECT_NEAR(audio[i], want[i], 1e-4) << i;
            }
        }
        // Without at least one sample at exactly full scale the limits checked above would prove
        // nothing about clipping.
        EXPECT_GT(clipped, 0u);
    }
}

TEST(GenDispatch, Lfm3aDepthPassHandsItsFeaturesBackAsLogits) {
    constexpr int64_t v = 6;   // values of the one codebook
    // the depth pass: "out_feats" the row of "stub.table" the code picks, the embedding the hidden
    // state as given
    build_counter builds(PROJECTOR_TYPE_LFM3A_GEN, [](mtmd_graph & g, const mtmd_graph_args &) {
        nabla_tensor * codes = graph_input(g, "inp_codes", NABLA_TYPE_I32, 1);
        nabla_tensor * raw = graph_input(g, "inp_raw", NABLA_TYPE_F32, k_width);
        nabla_tensor * feats = table_rows(g, codes, 1, read_nothing_of(g, raw));
        // Only the returned tensor is expanded into the graph. Adding zero times the features
        // brings "out_feats" in with it, while the embedding stays equal to the hidden state.
        return nabla_add(g.ctx0, raw, read_nothing_of(g, feats));
    });
    const std::vector<float> table = seeded((size_t) (v * v), 21, -2.0f, 2.0f);
    std::unique_ptr<mtmd_context> ctx = context_of(PROJECTOR_TYPE_LFM3A_GEN, [&](gen_graph_model & m) {
        m.add("a.gen.code.embd.weight", {k_width, v, 1}, seeded((size_t) (k_width * v), 3, -1, 1));
        m.model.code_embd = m.model.named_tensors.at("a.gen.code.embd.weight");
        m.add("stub.table", {v, v}, table);
        m.model.hparams.audio_n_fft = k_lfm3a_n_fft;
        m.model.hparams.audio_hop_len = k_lfm3a_hop;
    });
    state_ptr st(mtmd_gen_state_init(ctx.get(), 1));
    ASSERT_NE(st, nullptr);
    const std::vector<float> hidden = seeded((size_t) k_width, 22, -1.0f, 1.0f);
    // Code -1 stands for no valid code and must be read as row 0. Code 4 picks table values 24 to
    // 29.
    for (const int32_t code : {-1, 4}) {
        SCOPED_TRACE(code);
        mtmd_gen_audio_params p = mtmd_gen_audio_defaults(ctx.get());
        p.mode = MTMD_GEN_AUDIO_MODE_CODES;
        p.hidden = hidden.data();
        p.n_hidden = 1;
        p.codes = &code;
        p.n_codes = 1;
        mtmd_gen_audio_output out;
        ASSERT_EQ(mtmd_gen_audio_process(ctx.get(), st.get(), &p, &out), 0);
        ASSERT_EQ(out.n_logits, (size_t) v);
        ASSERT_NE(out.logits, nullptr);
        // an unknown code reads row 0
        const size_t row = (size_t) std::max(code, 0);
        for (int64_t j = 0; j < v; ++j) {
            EXPECT_FLOAT_EQ(out.logits[j], table[row * (size_t) v + (size_t) j]) << j;
        }
        ASSERT_NE(out.next_embd, nullptr);
        // The stub passes the hidden state through, so next_embd shows that the row reached the
        // graph and came back unchanged.
        for (int64_t i = 0; i < k_width; ++i) {
            EXPECT_FLOAT_EQ(out.next_embd[i], hidden[(size_t) i]) << i;
        }
    }
}

TEST(GenDispatch, Lfm3aFlushOfANewStreamIsEmpty) {
    lfm3a_env env;
    state_ptr st(mtmd_gen_state_init(env.ctx.get(), 1));
    ASSERT_NE(st, nullptr);
    std::vector<float> audio;
    // the held tail is n_fft - hop zeros; the cut takes half of it, the head skip never came
    ASSERT_EQ(wav_step(env.ctx.get(), st.get(), {}, audio), 0);
    EXPECT_EQ(audio, std::vector<float>((size_t) (k_lfm3a_n_fft - k_lfm3a_hop) / 2, 0.0f));
    // A flush needs no graph even when it is the first call on a state.
    EXPECT_EQ(env.builds.builds(), 0);
}

//
// zonos3: codec rows through the band synthesiser
//

constexpr int64_t k_zonos3_row = 2948;

// As for lfm3a, a table lookup stands in for the codec network, so the audio depends only on how
// the dispatcher orders the codes and drives the band synthesiser. Table, mixer and resampling
// weights are kept, because the test feeds the same values to a synthesiser of its own.
struct zonos3_env {
    zonos3_env() :
        table(seeded(k_zonos3_row * k_table_rows, 21, -2.0f, 0.5f)), mixer(seeded(14, 22, -0.5f, 0.5f)),
        resample(seeded(735 * 736, 23, -0.01f, 0.01f)),
        builds(PROJECTOR_TYPE_ZONOS3_GEN, [](mtmd_graph & g, const mtmd_graph_args & a) {
            const int64_t n = a.n_frames;
            nabla_tensor * codes = graph_input(g, "inp_codes", NABLA_TYPE_I32, 10 * n);
            // Nine values for each frame. The stub reads them with weight zero, so they do not
            // affect the rows.
            nabla_tensor * keep = graph_input(g, "inp_keep", NABLA_TYPE_F32, 9 * n);
            // codebook 0 comes first, one code per frame
            return table_rows(g, codes, n, read_nothing_of(g, keep));
        }) {
        ctx = context_of(PROJECTOR_TYPE_ZONOS3_GEN, [this](gen_graph_model & m) {
            m.add("stub.table", {k_zonos3_row, k_table_rows}, table);
            m.model.zonos3_mixer = mixer;
            m.model.zonos3_resample = resample;
        });
    }

    // Frames of ten codes whose first picks a table row.
    static std::vector<int32_t> frames(const std::vector<int32_t> & rows) {
        std::vector<int32_t> c;
        for (const int32_t r : rows) {
            c.push_back(r);
            for (int i = 1; i < 10; ++i) {
                // Callers pass frame after frame, while the graph input starts with codebook 0 of
                // all frames. These filler codes are at least 101 and so lie outside the 16 table
                // rows: if the dispatcher left the order as it was, the lookup would not find the
                // expected rows.
                c.push_back((r * 37 + i * 101) % 4096);
            }
        }
        return c;
    }

    std::vector<float> table, mixer, resample;
    build_counter builds;
    std::unique_ptr<mtmd_context> ctx;
};

TEST(GenDispatch, Zonos3StepsThenAFlushEqualTheRowsAtOnceInAFreshSynthesiser) {
    zonos3_env env;
    state_ptr st(mtmd_gen_state_init(env.ctx.get(), 1));
    ASSERT_NE(st, nullptr);
    const std::vector<std::vector<int32_t>> steps = {{4, 1}, {9}, {15, 0, 7}};
    std::vector<float> audio, rows;
    // The second pass uses the same state. It gives the same audio only if the flush in the first
    // pass left nothing behind in the synthesiser.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "a new stream" : "the stream after its flush");
        audio.clear();
        rows.clear();
        for (const auto & s : steps) {
            ASSERT_EQ(wav_step(env.ctx.get(), st.get(), zonos3_env::frames(s), audio), 0);
            for (const int32_t r : s) {
                rows.insert(rows.end(), env.table.begin() + r * k_zonos3_row,
                            env.table.begin() + (r + 1) * k_zonos3_row);
            }
        }
        ASSERT_EQ(wav_step(env.ctx.get(), st.get(), {}, audio), 0);
        mtmd_audio_resample_fir synth(env.mixer, env.resample, 736, 2208, 184, 736, 735);
        std::vector<float> want;
        // All rows go in with one call and finish() appends the rest, so the comparison shows that
        // the split into steps leaves no trace in the audio.
        synth.push_frames(rows.data(), (int64_t) (rows.size() / k_zonos3_row), want);
        synth.finish(want);
        ASSERT_FALSE(want.empty());
        ASSERT_EQ(audio.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            // The tolerance has a fixed part and one that grows with the sample: for a value of 10
            // it is 1.1e-4. Samples are not limited to full scale here.
            ASSERT_NEAR(audio[i], want[i], 1e-5 + 1e-5 * std::abs(want[i])) << "sample " << i;
        }
    }
    // Two passes of three steps with codes. The two flushes build nothing.
    EXPECT_EQ(env.builds.builds(), 6);
}

//
// qwen3tts: the reference prefix and the draws across a reset
//

struct qwen3tts_env {
    // The window is needed twice, in the dimensions from which the tensors and the reference
    // decoder are made and in the model's n_frames_w, and both must agree. The weights are read
    // back from the model, so the reference computes with the same numbers as the graph.
    explicit qwen3tts_env(int32_t window) : m(PROJECTOR_TYPE_QWEN3TTS_GEN, 512) {
        d.window = window;
        q3_add_model(m, d);
        m.upload();
        w = q3_weights(m.model);
        m.model.hparams.n_frames_w = window;
        ctx = gen_context_over(m);
    }

    // n frames of codes in range, frame-major.
    std::vector<int32_t> frames(int64_t n, uint32_t seed) const {
        std::mt19937 rng(seed);
        // A frame is one code for each acoustic codebook and one more in front, stored frame after
        // frame.
        std::vector<int32_t> c((size_t) (n * (d.n_acoustic + 1)));
        for (int32_t & x : c) {
            x = (int32_t) (rng() % (uint32_t) d.cb_size);
        }
        return c;
    }
    std::vector<std::vector<int64_t>> rows(const std::vector<int32_t> & codes) const {
        const size_t g = (size_t) d.n_acoustic + 1;
        std::vector<std::vector<int64_t>> r;
        // The integer division ignores an incomplete frame at the end.
        for (size_t f = 0; f < codes.size() / g; ++f) {
            r.emplace_back(codes.begin() + (std::ptrdiff_t)(f * g), codes.begin() + (std::ptrdiff_t)((f + 1) * g));
        }
        return r;
    }
    // The decoder's samples of frames [from, to) of a stream of the given frames, from its start.
    vecd decoded(const std::vector<int32_t> & codes, size_t from, size_t to) const {
        std::vector<std::vector<int64_t>> r = rows(codes);
        // Frames after `to` are cut off and the rest is decoded from the start, so the returned
        // samples have the history they would have in a stream. For 3 and 8, eight frames are
        // decoded and the samples of the first three dropped. `to` must be above 0, as the next
        // lines divide by it.
        r.resize(to);
        const vecd all = q3_ref::decode(w, d, r);
        const size_t per = all.size() / to;
        return vecd(all.begin() + (std::ptrdiff_t)(from * per), all.end());
    }

    q3_dims d;
    gen_graph_model m;
    std::map<std::string, std::vector<double>> w;
    std::unique_ptr<mtmd_context> ctx;
};

std::vector<int32_t> cat(std::vector<int32_t> a, const std::vector<int32_t> & b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(GenDispatch, Qwen3ttsPutsTheReferenceTailBeforeTheFirstChunkOnly) {
    qwen3tts_env env(8);
    const int64_t g = env.d.n_acoustic + 1;
    const std::vector<int32_t> ref = env.frames(5, 1);   // R = 5 frames
    state_ptr st(mtmd_gen_state_init(env.ctx.get(), 1));
    ASSERT_NE(st, nullptr);
    // mtmd_gen_state_set_ref takes no tokens as an argument, so they have to be on the context
    // before the call.
    env.ctx->ref_data.tokens = ref;
    ASSERT_EQ(mtmd_gen_state_set_ref(env.ctx.get(), st.get()), 0);

    // C = 5 frames: min(R, L - C) = 3 reference frames go first, their samples are dropped
    const std::vector<int32_t> c1 = env.frames(5, 2);
    // L is the window of 8 frames, so min(5, 8 - 5) = 3, and it is the last three frames of the
    // reference that go first.
    const std::vector<int32_t> tail3(ref.end() - 3 * g, ref.end());
    std::vector<float> got;
    ASSERT_EQ(wav_step(env.ctx.get(), st.get(), c1, got), 0);
    expect_near(got, env.decoded(cat(tail3, c1), 3, 8), 2e-4);

    // the second chunk gets nothing in front and continues the stream
    const std::vector<int32_t> c2 = env.frames(2, 3);
    got.clear();
    ASSERT_EQ(wav_step(env.ctx.get(), st.get(), c2, got), 0);
    // The reference frames count towards the position: three of them and five of the first chunk
    // put the new frames at 8 and 9.
    expect_near(got, env.decoded(cat(cat(tail3, c1), c2), 8, 10), 2e-4);

    // a reset makes the prefix due again, on a stream from its start: C = 2 takes all 5 frames
    mtmd_gen_state_reset(st.get());
    got.clear();
    ASSERT_EQ(wav_step(env.ctx.get(), st.get(), c2, got), 0);
    // Here min(5, 8 - 2) = 5, so the whole reference goes first and the chunk's own samples begin
    // at frame 5.
    expect_near(got, env.decoded(cat(ref, c2), 5, 7), 2e-4);

    // a chunk of L frames leaves no room: nothing goes first, yet the prefix is spent
    mtmd_gen_state_reset(st.get());
    const std::vector<int32_t> c8 = env.frames(8, 4);
    got.clear();
    ASSERT_EQ(wav_step(env.ctx.get(), st.get(), c8, got), 0);
    expect_near(got, env.decoded(c8, 0, 8), 2e-4);
    got.clear();
    ASSERT_EQ(wav_step(env.ctx.get(), st.get(), c2, got), 0);
    // Had the prefix still been due, this chunk would follow reference frames. It matches a stream
    // made of the two chunks alone.
    expect_near(got, env.decoded(cat(c8, c2), 8, 10), 2e-4);
}

// One code step on the hidden row; the codes it returned.
std::vector<int32_t> code_step(mtmd_context * ctx, mtmd_gen_state * st, const std::vector<float> & hidden,
                               int32_t code0, std::vector<float> * next = nullptr) {
    mtmd_gen_audio_params p;
    p.mode = MTMD_GEN_AUDIO_MODE_CODES;
    p.code0 = code0;
    p.hidden = hidden.data();
    p.top_k = 6;
    p.top_p = 1.0f;
    p.temperature = 0.9f;
    mtmd_gen_audio_output out;
    // Recorded with ADD_FAILURE, since ASSERT cannot be used in a function that returns a value.
    // The empty result then lets the callers' size checks fail too.
    if (mtmd_gen_audio_process(ctx, st, &p, &out) != 0) {
        ADD_FAILURE() << "the code step failed";
        return {};
    }
    if (next != nullptr && out.next_embd != nullptr) {
        next->assign(out.next_embd, out.next_embd + k_width);
    }
    // The codes are copied before the next call on the state, so results of several steps can be
    // kept side by side.
    return std::vector<int32_t>(out.codes, out.codes + out.n_codes);
}

TEST(GenDispatch, Qwen3ttsCodeStepsDrawOnAcrossAReset) {
    qwen3tts_env env(8);
    const uint32_t seed = 17;
    state_ptr st(mtmd_gen_state_init(env.ctx.get(), seed));
    ASSERT_NE(st, nullptr);
    // A second generator with the state's seed replays its draws. This holds only while the state
    // takes exactly one uniform number for each acoustic codebook, in the order of the codebooks.
    std::mt19937 rng(seed);
    const std::vector<float> hidden = q3_seeded((size_t) k_width, 41, 1.0f);
    const vecd hidden_d(hidden.begin(), hidden.end());
    for (int s = 0; s < 6; ++s) {
        SCOPED_TRACE(testing::Message() << "step " << s);
        // The state is reset halfway but the local generator is not. Steps 3 to 5 therefore match
        // only if the reset leaves the state's generator where it stood.
        if (s == 3) {
            mtmd_gen_state_reset(st.get());
        }
        const int32_t code0 = (s * 5) % (int32_t) env.d.vocab0;
        vecd u;
        for (int64_t k = 0; k < env.d.n_acoustic; ++k) {
            u.push_back(mtmd_gen_uniform(rng, 0.0f, 1.0f));
        }
        // The sampling settings given here have to be kept in line with those in code_step.
        const auto want = q3_ref::predict_frame(env.w, env.d, hidden_d, code0, u, 6, 1.0f);
        std::vector<float> next;
        const std::vector<int32_t> got = code_step(env.ctx.get(), st.get(), hidden, code0, &next);
        ASSERT_EQ(got.size(), want.codes.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i], want.codes[i]) << "code " << i;
        }
        ASSERT_EQ(next.size(), want.next_embd.size());
        for (size_t i = 0; i < next.size(); ++i) {
            EXPECT_NEAR(next[i], want.next_embd[i], 1e-5) << i;
        }
    }
}

//
// Two streams on one context
//

// Counts the qwen3tts graphs being built at once.
class concurrent_builds {
public:
    // The maker wraps the real qwen3tts graph, so streams produce their usual results while being
    // counted. It captures this, so the object must outlive the streams and cannot be copied.
    concurrent_builds() {
        mtmd_graph_set_test_maker(PROJECTOR_TYPE_QWEN3TTS_GEN,
                                  [this](mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args & a) {
                                      return std::unique_ptr<mtmd_graph>(new counted(ctx, img, a, *this));
                                  });
    }
    ~concurrent_builds() { mtmd_graph_set_test_maker(PROJECTOR_TYPE_QWEN3TTS_GEN, nullptr); }
    concurrent_builds(const concurrent_builds &) = delete;
    concurrent_builds & operator=(const concurrent_builds &) = delete;

    std::atomic<int> active{0};
    std::atomic<int> most{0};

private:
    class counted : public mtmd_graph_qwen3tts_gen {
    public:
        counted(mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args & a, concurrent_builds & c) :
            mtmd_graph_qwen3tts_gen(ctx, img, a.gen_process, a.top_k, a.top_p), c_(c) {}
        nabla_cgraph * build() override {
            const int now = ++c_.active;
            int seen = c_.most.load();
            // Raises the maximum without a lock. A failed exchange loads the current value into
            // seen, and the loop ends when the exchange succeeds or another thread has already
            // stored a value at least as high.
            while (now > seen && !c_.most.compare_exchange_weak(seen, now)) {
            }
            // Gives another thread the chance to enter while active is still raised. Without it an
            // overlap could go unnoticed because a build is so short.
            std::this_thread::yield();
            nabla_cgraph * gf = mtmd_graph_qwen3tts_gen::build();
            --c_.active;
            return gf;
        }

    private:
        concurrent_builds & c_;
    };
};

TEST(GenDispatch, TwoStreamsOnOneContextSerialiseOnItsMutex) {
    qwen3tts_env env(8);
    // Set up before any thread starts, because the maker is registered globally and not for one
    // context.
    concurrent_builds counter;
    const std::vector<float> hidden = q3_seeded((size_t) k_width, 41, 1.0f);
    const std::vector<int32_t> chunk = env.frames(3, 9);
    constexpr int n_steps = 12;
    // each stream alternates code steps and decoder chunks; seeds differ
    const auto stream = [&](uint32_t seed) {
        std::vector<int32_t> codes;
        std::vector<float> audio;
        state_ptr st(mtmd_gen_state_init(env.ctx.get(), seed));
        // Empty results take the place of an ASSERT, which a lambda with a return value cannot
        // use. The check on alone_a below catches them.
        if (!st) {
            return std::make_pair(codes, audio);
        }
        for (int s = 0; s < n_steps; ++s) {
            const std::vector<int32_t> c = code_step(env.ctx.get(), st.get(), hidden, s % 4);
            codes.insert(codes.end(), c.begin(), c.end());
            if (wav_step(env.ctx.get(), st.get(), chunk, audio) != 0) {
                ADD_FAILURE() << "a chunk failed";
            }
        }
        return std::make_pair(codes, audio);
    };
    // Each stream first runs with the context to itself, and these results are what the concurrent
    // runs must reproduce.
    const auto alone_a = stream(101);
    const auto alone_b = stream(202);
    ASSERT_FALSE(alone_a.first.empty());
    // The seeds have to give different codes. Otherwise streams that mixed up their generators
    // could still pass.
    ASSERT_NE(alone_a.first, alone_b.first);

    decltype(stream(0)) got_a, got_b;
    // Each thread writes only its own result, and both are read after the joins, so the results
    // need no lock of their own.
    std::thread ta([&] { got_a = stream(101); });
    std::thread tb([&] { got_b = stream(202); });
    ta.join();
    tb.join();
    // Codes and audio are compared exactly. Decoder history or draws that leaked from one stream
    // into the other would change them.
    EXPECT_EQ(got_a, alone_a);
    EXPECT_EQ(got_b, alone_b);
    // The streams that ran alone are counted too, so the value is at least 1. A 2 would mean that
    // two graphs were being built at the same time.
    EXPECT_EQ(counter.most.load(), 1);
}

}   // namespace
