// The generation step dispatcher over hand-made generation models: its refusals come before any
// graph is built; lfm3a's depth pass hands its features back as logits, its codec frames become
// the overlap-add inverse STFT of their spectra and zonos3's the band synthesis of their rows,
// each streamed over steps and flushed by a step without codes; qwen3tts puts the voice
// reference's last frames before the first chunk after a new reference and keeps drawing where it
// stood across a reset; two streams on one context serialise on its mutex.
#include "gen-context.h"
#include "gen-lm-fixtures.h"
#include "gen-graph-model.h"
#include "speech/models/mtmd-audio-resample-fir.h"
#include "speech/mtmd-gen-audio.h"
#include "speech/models/mtmd-gen-draws.h"
#include "speech/mtmd-gen-flow.h"
#include "speech/models/mtmd-gen-lm.h"
#include "speech/mtmd-gen-state.h"
#include "encoders/mtmd-graph-factory.h"
#include "encoders/blocks/mtmd-graph.h"
#include "mtmd-log-lines.h"
#include "mtmd-quiet-log.h"
#include "speech/models/models.h"
#include "projector-fixtures.h"
#include "qwen3tts-gen-fixture.h"
#include "qwen3tts-gen-reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace tarn_test;

namespace {

// The pointer exists only for its initialiser: registration happens during static initialisation,
// before any test runs. GoogleTest owns the environment from then on, so nothing here may delete
// it.
const ::testing::Environment * const k_quiet = ::testing::AddGlobalTestEnvironment(new mtmd_quiet_log);

using vecd = std::vector<double>;

// Lets a state_ptr free its state through the library's own function, also when an ASSERT leaves a
// test early. The tests declare the context before the state, so the state goes first and its
// context is still alive while it is freed.
struct state_free {
    void operator()(mtmd_gen_state * s) const { mtmd_gen_state_free(s); }
};
using state_ptr = std::unique_ptr<mtmd_gen_state, state_free>;

constexpr int64_t k_width = 8;   // the backbone width of every hand-made model here

// The same arguments give the same values within one build. The standard fixes the sequence of
// mt19937 but not the arithmetic of uniform_real_distribution, so expectations have to be computed
// from the returned vector, never from literals copied out of one run.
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
    // The maker keeps the address of builds_, so the object has to stay in place for as long as it
    // is registered; hence the deleted copies. The body is copied into the lambda, and a body that
    // captures an environment's `this` ties that environment to its place too.
    explicit build_counter(int32_t type, body_fn body = nullptr) : type_(type) {
        std::atomic<int> * n = &builds_;
        mtmd_graph_set_test_maker(type,
                                  [n, body](mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args & a) {
                                      // Counted when the graph object is made, before its build()
                                      // runs, so a body that throws has still been counted.
                                      ++*n;
                                      return std::unique_ptr<mtmd_graph>(new stub(ctx, img, body, a));
                                  });
    }
    // Takes the maker out again, since it points into this object and a later test may register
    // its own for the same type.
    ~build_counter() { mtmd_graph_set_test_maker(type_, nullptr); }
    build_counter(const build_counter &) = delete;
    build_counter & operator=(const build_counter &) = delete;
    int builds() const { return builds_.load(); }

private:
    class stub : public mtmd_graph {
    public:
        // Keeps its own copy of the arguments, because build() runs after the constructor has
        // returned and the caller's reference may be gone by then.
        stub(mtmd_subctx & ctx, const mtmd_image_f32 & img, body_fn body, const mtmd_graph_args & a) :
            mtmd_graph(ctx, img), body_(std::move(body)), a_(a) {}
        nabla_cgraph * build() override {
            // Without a body a single unset float is the whole graph. That is enough for tests
            // which expect no graph at all, where only the count matters.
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

nabla_tensor * graph_input(mtmd_graph & g, const char * name, nabla_type type, int64_t ne0, int64_t ne1 = 1) {
    nabla_tensor * t = nabla_new_tensor_2d(g.ctx0, type, ne0, ne1);
    nabla_set_name(t, name);
    nabla_set_input(t);
    return t;
}

// 0 x the sum of an input, so that the graph reads it without changing the result.
nabla_tensor * read_nothing_of(mtmd_graph & g, nabla_tensor * t) {
    // Codes and positions are I32, while the clamp, sum and scale after this work on floats.
    nabla_tensor * f = t->type == NABLA_TYPE_F32 ? t : nabla_cast(g.ctx0, t, NABLA_TYPE_F32);
    // The clamp has to come before the sum: an infinite entry, as attention masks commonly hold,
    // would make the sum infinite, and 0 times infinity is NaN. Clamped, -inf counts as -1 and the
    // product is a plain 0. The result is one value, which broadcasts when added to a larger
    // tensor.
    return nabla_scale(g.ctx0, nabla_sum(g.ctx0, nabla_clamp(g.ctx0, f, -1.0f, 1.0f)), 0.0f);
}

// "out_feats" = the rows of the model's "stub.table" picked by the first n codes of "inp_codes".
nabla_tensor * table_rows(mtmd_graph & g, nabla_tensor * codes, int64_t n, nabla_tensor * also_read) {
    // Only the first n codes count as row numbers, whatever the length of the input. For zonos3
    // that is 10 * n codes, of which the first n belong to codebook 0.
    nabla_tensor * ids = nabla_view_1d(g.ctx0, codes, n, 0);
    nabla_tensor * rows = nabla_get_rows(g.ctx0, g.model.named_tensors.at("stub.table"), ids);
    // Adds zero, but makes the rows depend on the other inputs, so that expanding the graph from
    // the rows reaches those inputs as well.
    rows = nabla_add(g.ctx0, rows, also_read);
    nabla_set_name(rows, "out_feats");
    nabla_set_output(rows);
    return rows;
}

// A model of the type whose backbone width is k_width, with the tensors `more` adds.
std::unique_ptr<mtmd_context> context_of(projector_type type,
                                         const std::function<void(gen_graph_model &)> & more = {}) {
    gen_graph_model m(type);
    m.add("a.gen.code.out_embd.weight", {k_width, 4}, seeded(4 * k_width, 1, -1.0f, 1.0f));
    // Set before `more` runs, so that a caller's own hyperparameters can follow and override it.
    m.model.hparams.projection_dim = (int32_t) k_width;
    if (more) {
        more(m);
    }
    // The upload comes last because tensors added after it would have no data in the model;
    // everything a test needs has to be added through `more`.
    m.upload();
    return gen_context_over(m);
}

std::unique_ptr<mtmd_context> soprano_context() {
    return context_of(PROJECTOR_TYPE_SOPRANO, [](gen_graph_model & m) {
        m.add("a.gen.wav.input.weight", {3, k_width, 4}, seeded(3 * k_width * 4, 2, -1.0f, 1.0f));
        // The tensor is reachable by name and through the model's own field. Adding it to the
        // model fills only the first, so the field is pointed at it by hand.
        m.model.soprano_input_w = m.model.named_tensors.at("a.gen.wav.input.weight");
    });
}

// A voxcpm2 model with its residual text model, a yue2 model with its non-autoregressive one (below).
std::unique_ptr<mtmd_context> voxcpm2_context();
std::unique_ptr<mtmd_context> yue2_context();

//
// Refusals
//

struct refusal_row {
    const char * what;
    projector_type type;
    // Receives default-constructed parameters and changes only what the case is about, so that one
    // thing is wrong at a time and the expected message is unambiguous.
    std::function<void(mtmd_gen_audio_params &)> request;
    std::string message;   // with its tag
};

// The smallest context of a type that gets as far as its request checks.
std::unique_ptr<mtmd_context> refusal_context(projector_type type) {
    // Some types look at their model before they look at the request, so an empty model would be
    // refused for another reason than the one under test. Those get the tensors and text models
    // their checks depend on; the others manage with the plain context.
    switch (type) {
        case PROJECTOR_TYPE_SOPRANO: return soprano_context();
        case PROJECTOR_TYPE_VOXCPM2_GEN: return voxcpm2_context();
        case PROJECTOR_TYPE_YUE2_GEN: return yue2_context();
        case PROJECTOR_TYPE_ZONOS3_GEN: {
            // the synthesiser is made before the count is checked
            std::unique_ptr<mtmd_context> ctx = context_of(type);
            // Constant values do, because the request is refused before a sample is made. Only the
            // sizes matter: 14 mixer values and 735 * 736 resampling values, the same as in
            // zonos3_env.
            ctx->model_gen->zonos3_mixer.assign(14, 0.1f);
            ctx->model_gen->zonos3_resample.assign(735 * 736, 0.001f);
            return ctx;
        }
        default: return context_of(type);
    }
}

// Every row's request fails with its message before a graph of its type is built, hands nothing
// out and leaves the state's residual context empty.
void expect_refused_before_building(const std::vector<refusal_row> & rows) {
    for (const refusal_row & r : rows) {
        SCOPED_TRACE(r.what);
        // A new counter for each row, registered before the context is made. It therefore also
        // catches graphs built while the context or state is set up, and the count of 0 below
        // covers the whole life of the row.
        build_counter builds(r.type);
        std::unique_ptr<mtmd_context> ctx = refusal_context(r.type);
        state_ptr st(mtmd_gen_state_init(ctx.get(), 3));
        ASSERT_NE(st, nullptr);
        mtmd_gen_audio_params p;
        r.request(p);
        mtmd_gen_audio_output out;
        // Starts capturing only after the state exists, so messages from setting up the context
        // cannot be taken for the refusal.
        mtmd_log_lines log;
        // The output is freshly constructed, so the null pointers checked below show that a
        // refused request left it untouched or cleared it.
        EXPECT_EQ(mtmd_gen_audio_process(ctx.get(), st.get(), &p, &out), 1);
        EXPECT_TRUE(log.has(r.message, NABLA_LOG_LEVEL_ERROR)) << (log.lines.empty() ? "" : log.lines.back());
        EXPECT_EQ(builds.builds(), 0);
        EXPECT_EQ(out.samples, nullptr);
        EXPECT_EQ(out.codes, nullptr);
        EXPECT_EQ(st->res_n_past, 0);
    }
}

TEST(GenDispatch, RefusalsComeBeforeAnyGraphIsBuilt) {
    // Static, because the parameters hold bare pointers and the request functions are called later
    // from inside expect_refused_before_building(). The lambdas use statics without capturing
    // them, so copying a lambda does not change where the pointers lead.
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
    // Supplies four codes and two rows of features along with the speed, so that a missing input
    // cannot be the reason for the refusal. NaN is among the speeds because it fails every
    // comparison: a test for `speed <= 0` would let it through.
    const auto kokoro_speed = [=](float s) {
        return [=](mtmd_gen_audio_params & p) {
            wav(p);
            with_codes(p, 4);
            with_feats(p, 2 * k_width);
            p.speed = s;
        };
    };
    expect_refused_before_building({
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
             // The pointer is set but the count is 0, which has to be treated like no codes at
             // all; the request then has neither of the two inputs.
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
             // One row of eight values, one short of the two frames that are required.
             wav(p);
             with_feats(p, k_width);
         },
         soprano},
        {"soprano with codes", PROJECTOR_TYPE_SOPRANO,
         [=](mtmd_gen_audio_params & p) {
             wav(p);
             // Two rows would be accepted on their own, so here the refusal can only come from the
             // codes added next.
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
             // Codes are present, so the check for them passes, and the state has never been given
             // a reference: the next requirement is the one that fails.
             wav(p);
             with_codes(p, 4);
         },
         tag + "gen_wav needs a voice reference, see mtmd_gen_state_set_ref()\n"},
        {"zonos3 with 25 codes", PROJECTOR_TYPE_ZONOS3_GEN,
         [=](mtmd_gen_audio_params & p) {
             wav(p);
             // 25 codes are two whole frames of ten and half of a third, so rounding down to whole
             // frames would hide the mistake instead of reporting it.
             p.codes = codes25.data();
             p.n_codes = 25;
         },
         "mtmd_gen_wav_zonos3: expected whole frames of 10 codes\n"},
        {"music3 with three hidden rows", PROJECTOR_TYPE_MINIMAX_MUSIC3_GEN,
         [=](mtmd_gen_audio_params & p) { with_feats(p, 3 * k_width); },
         "mtmd_gen_code_music3: minimax_music3 needs 1 or 2 backbone hidden rows\n"},
    });
}

TEST(GenDispatch, ContextsAndStatesAreCheckedFirst) {
    build_counter builds(PROJECTOR_TYPE_MOSHI_GEN);
    std::unique_ptr<mtmd_context> ctx = context_of(PROJECTOR_TYPE_MOSHI_GEN);
    std::unique_ptr<mtmd_context> other = context_of(PROJECTOR_TYPE_MOSHI_GEN);
    // Made on the second context. Both contexts are built the same way, so only the identity of
    // its owner makes this state wrong for the first one.
    state_ptr foreign(mtmd_gen_state_init(other.get(), 3));
    ASSERT_NE(foreign, nullptr);
    mtmd_context bare;   // no generation model
    mtmd_gen_audio_params p;
    mtmd_gen_audio_output out;
    mtmd_log_lines log;
    // Context and state are both unfit here, and the message about the model shows that the
    // context is looked at first.
    EXPECT_EQ(mtmd_gen_audio_process(&bare, foreign.get(), &p, &out), 1);
    EXPECT_TRUE(
        log.has("mtmd_gen_audio_process_impl: model does not support audio generation\n", NABLA_LOG_LEVEL_ERROR));
    EXPECT_EQ(mtmd_gen_audio_process(ctx.get(), nullptr, &p, &out), 1);
    EXPECT_EQ(mtmd_gen_audio_process(ctx.get(), foreign.get(), &p, &out), 1);
    // Counts both refusals with one look at the log: the null state and the state of the other
    // context give the same message.
    EXPECT_EQ(log.count("mtmd_gen_audio_process_impl: invalid gen state\n", NABLA_LOG_LEVEL_ERROR), 2u);
    EXPECT_EQ(builds.builds(), 0);
}

//
// lfm3a: codec spectra through the streaming inverse STFT
//

constexpr int32_t k_lfm3a_n_fft = 16;
// With a transform of 16 samples and a hop of 4 there are 16 / 2 + 1 = 9 bins, and a spectrum row
// holds 18 values: nine log magnitudes, then nine phases. Neighbouring frames share 12 samples,
// half of which, 6, are cut at each end of a stream.
constexpr int32_t k_lfm3a_hop = 4;
constexpr int32_t k_lfm3a_bins = k_lfm3a_n_fft / 2 + 1;
constexpr int64_t k_table_rows = 16;

// A lfm3a model whose codec graph just looks its spectra up, so that the expected audio can be
// computed from `table` alone. The members are ordered on purpose: the table is filled first, the
// maker is registered next, and the context, which takes the table into its model, is made last
// and destroyed first.
struct lfm3a_env {
    // loud_row above 0: that table row's log magnitudes are loud_log_mag
    explicit lfm3a_env(int64_t loud_row = -1, float loud_log_mag = 0.0f) :
        table(seeded(2 * k_lfm3a_bins * k_table_rows, 11, -1.0f, 0.5f)),
        builds(PROJECTOR_TYPE_LFM3A_GEN, [](mtmd_graph & g, const mtmd_graph_args & a) {
            const int64_t n = a.n_frames;
            nabla_tensor * codes = graph_input(g, "inp_codes", NABLA_TYPE_I32, n);
            nabla_tensor * pos = graph_input(g, "positions", NABLA_TYPE_I32, n);
            // One row per frame and n + 3 columns, which goes with the window of 4 set in
            // n_frames_w below; for n = 2 the mask is 5 by 2. The two fours have to change
            // together.
            nabla_tensor * mask = graph_input(g, "attn_mask", NABLA_TYPE_F32, n + 4 - 1, n);
            nabla_tensor * reads = nabla_add(g.ctx0, read_nothing_of(g, pos), read_nothing_of(g, mask));
            return table_rows(g, codes, n, reads);
        }) {
        // the phases run over a full turn and more
        for (int64_t r = 0; r < k_table_rows; ++r) {
            for (int32_t k = 0; k < k_lfm3a_bins; ++k) {
                // Row r begins at r * 18 and its phases nine values further on, so r = 2, k = 0 is
                // element 45. The factor stretches the drawn values from -1..0.5 to -4..2.
                table[(size_t) (r * 2 * k_lfm3a_bins + k_lfm3a_bins + k)] *= 4.0f;
                if (r == loud_row) {
                    // Overwrites the nine log magnitudes of this one row and leaves its phases as
                    // drawn. With the default of -1 no row matches.
                    table[(size_t) (r * 2 * k_lfm3a_bins + k)] = loud_log_mag;
                }
            }
        }
        // Runs in the constructor body, after the loops above, because the model has to receive
        // the finished table.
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

    std::vector<float> table;
    build_counter builds;
    std::unique_ptr<mtmd_context> ctx;
};

int32_t wav_step(mtmd_context * ctx, mtmd_gen_state * st, const std::vector<int32_t> & codes,
                 std::vector<float> & audio) {
    mtmd_gen_audio_params p;
    p.mode = MTMD_GEN_AUDIO_MODE_WAV;
    // An empty list becomes a null pointer with a count of 0, which is the request to flush the
    // stream.
    p.codes = codes.empty() ? nullptr : codes.data();
    p.n_codes = (int32_t) codes.size();
    mtmd_gen_audio_output out;
    const int32_t rc = mtmd_gen_audio_process(ctx, st, &p, &out);
    if (rc == 0) {
        // Appends, so that calling this for one step after another collects the whole stream in
        // one vector. On failure nothing is added and the caller sees the code that was returned.
        audio.insert(audio.end(), out.samples, out.samples + out.n_samples);
    }
    return rc;
}

// The whole overlap-add of the frames' inverse transforms under a periodic Hann window, divided
// by the summed squared window, without the (n_fft - hop) / 2 samples at each end.
vecd ref_lfm3a(const std::vector<float> & table, const std::vector<int32_t> & codes) {
    // A direct sum in doubles over the whole stream at once, with no state carried between frames,
    // which makes it independent of how the tested code cuts its steps. Seven codes give 7 * 4 +
    // 12 = 40 overlapped samples, and 40 - 2 * 6 = 28 are returned, one hop per code.
    const int n = k_lfm3a_n_fft, h = k_lfm3a_hop, nb = k_lfm3a_bins;
    const size_t len = codes.size() * (size_t) h + (size_t) (n - h);
    vecd ola(len, 0.0), wsum(len, 0.0);
    for (size_t m = 0; m < codes.size(); ++m) {
        const float * row = table.data() + (size_t) codes[m] * 2 * nb;
        for (int i = 0; i < n; ++i) {
            double x = 0.0;
            for (int k = 0; k < nb; ++k) {
                const double mag = std::exp((double) row[k]);
                const double ph = row[nb + k];
                // Only the non-negative frequencies are stored. The first and the last bin stand
                // for themselves, while each bin between them also stands for its mirror image and
                // counts twice.
                const double c = (k == 0 || k == n / 2) ? 1.0 : 2.0;
                x += c * mag * std::cos(ph + 2.0 * M_PI * k * i / n);
            }
            x /= n;
            const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / n);
            ola[m * h + (size_t) i] += x * w;
            // The window goes in squared since it is applied twice in an analysis and synthesis
            // pair; dividing by this sum undoes its effect on the level.
            wsum[m * h + (size_t) i] += w * w;
        }
    }
    vecd out;
    for (size_t t = (size_t) (n - h) / 2; t + (size_t) (n - h) / 2 < len; ++t) {
        // The window is 0 at its first sample, so a sum can come close to 0 where few frames
        // overlap; such samples are passed on undivided.
        out.push_back(wsum[t] > 1e-8 ? ola[t] / wsum[t] : ola[t]);
    }
    return out;
}

void expect_near(const std::vector<float> & got, const vecd & want, double tol) {
    // The sizes have to agree before the loop indexes both vectors. An ASSERT in here leaves only
    // this helper, so the calling test goes on to its next statement.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i], want[i], tol) << "sample " << i;
    }
}

// Traces 2, 1 and 4 codes through the stream. The first step gives 2 * 4 - 6 = 2 samples, the
// others 4 and 16, and the flush the 6 still due: 28 in all, as many as the reference computes for
// seven codes in one go.
TEST(GenDispatch, Lfm3aStepsThenAFlushGiveTheOverlapAddOfTheCodecSpectra) {
    lfm3a_env env;
    state_ptr st(mtmd_gen_state_init(env.ctx.get(), 1));
    ASSERT_NE(st, nullptr);
    const std::vector<std::vector<int32_t>> steps = {{3, 7}, {12}, {0, 15, 5, 9}};
    std::vector<int32_t> all;
    std::vector<float> audio;
    for (const auto & s : steps) {
        const size_t before = audio.size();
        ASSERT_EQ(wav_step(env.ctx.get(), st.get(), s, audio), 0);
        // whole hops, the first step without the head skip
        const size_t hops = s.size() * (size_t) k_lfm3a_hop - (all.empty() ? (k_lfm3a_n_fft - k_lfm3a_hop) / 2 : 0);
        EXPECT_EQ(audio.size() - before, hops);
        all.insert(all.end(), s.begin(), s.end());
    }
    ASSERT_EQ(wav_step(env.ctx.get(), st.get(), {}, audio), 0);
    expect_near(audio, ref_lfm3a(env.table, all), 1e-4);
    // Three steps with codes, three graphs: the flush works on the samples already held and needs
    // no graph.
    EXPECT_EQ(env.builds.builds(), 3);

    // the flush left the stream as new: the first step again gives what it gave first
    std::vector<float> again, first;
    ASSERT_EQ(wav_step(env.ctx.get(), st.get(), steps[0], again), 0);
    state_ptr fresh(mtmd_gen_state_init(env.ctx.get(), 1));
    ASSERT_EQ(wav_step(env.ctx.get(), fresh.get(), steps[0], first), 0);
    // Compared exactly: both states run the same code on the same input, so a leftover of the
    // earlier stream, such as an undropped tail or a missing head skip, would show.
    EXPECT_EQ(again, first);
}

// Spectra far beyond full scale, up to magnitudes a float cannot hold, give finite samples clipped
// to [-1, 1]; the inverse transform itself does not bound them.
TEST(GenDispatch, Lfm3aSamplesAreClippedToFullScale) {
    // A log magnitude of 8 is about 2981, large but representable. 200 is about 7e86, far above
    // the largest float of about 3.4e38, so the exponential itself overflows unless the code deals
    // with it.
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
        // Row 1 is the loud one and is used for the two middle frames, with ordinary frames before
        // and after it.
        ASSERT_EQ(wav_step(env.ctx.get(), st.get(), {3, 1, 1, 7}, audio), 0);
        ASSERT_EQ(wav_step(env.ctx.get(), st.get(), {}, audio), 0);
        const vecd want = ref_lfm3a(env.table, {3, 1, 1, 7});
        ASSERT_EQ(audio.size(), want.size());
        size_t clipped = 0;
        for (size_t i = 0; i < audio.size(); ++i) {
            ASSERT_TRUE(std::isfinite(audio[i])) << i;
            ASSERT_LE(std::fabs(audio[i]), 1.0f) << i;
            clipped += std::fabs(audio[i]) == 1.0f ? 1 : 0;
            // Clipping changes only samples beyond full scale, so where the reference is well
            // inside, the two still have to agree. The reference works in doubles, in which even
            // exp(200) is finite.
            if (std::isfinite(want[i]) && std::fabs(want[i]) < 0.5) {
                EXPECT_NEAR(audio[i], want[i], 1e-4) << i;
            }
        }
        // Makes sure the limit was really reached; with quieter spectra the bounds above would
        // hold without any clipping.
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
        // The hidden state comes back unchanged, and adding zero times the features makes them
        // part of the graph, which is expanded from this returned tensor.
        return nabla_add(g.ctx0, raw, read_nothing_of(g, feats));
    });
    const std::vector<float> table = seeded((size_t) (v * v), 21, -2.0f, 2.0f);
    std::unique_ptr<mtmd_context> ctx = context_of(PROJECTOR_TYPE_LFM3A_GEN, [&](gen_graph_model & m) {
        m.add("a.gen.code.embd.weight", {k_width, v, 1}, seeded((size_t) (k_width * v), 3, -1, 1));
        m.model.code_embd = m.model.named_tensors.at("a.gen.code.embd.weight");
        // Six rows of six values, one row for each value of the codebook. Since the rows differ,
        // the logits tell which code the graph was given.
        m.add("stub.table", {v, v}, table);
        m.model.hparams.audio_n_fft = k_lfm3a_n_fft;
        m.model.hparams.audio_hop_len = k_lfm3a_hop;
    });
    state_ptr st(mtmd_gen_state_init(ctx.get(), 1));
    ASSERT_NE(st, nullptr);
    const std::vector<float> hidden = seeded((size_t) k_width, 22, -1.0f, 1.0f);
    // -1 stands for no known code and has to read row 0; 4 reads row 4, which starts at element 24
    // of the table.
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
        for (int64_t i = 0; i < k_width; ++i) {
            EXPECT_FLOAT_EQ(out.next_embd[i], hidden[(size_t) i]) << i;
        }
    }
}

// Flushing before any code has arrived is allowed and gives (16 - 4) / 2 = 6 zeros. The stream
// must not fail here, nor build a graph for it.
TEST(GenDispatch, Lfm3aFlushOfANewStreamIsEmpty) {
    lfm3a_env env;
    state_ptr st(mtmd_gen_state_init(env.ctx.get(), 1));
    ASSERT_NE(st, nullptr);
    std::vector<float> audio;
    // the held tail is n_fft - hop zeros; the cut takes half of it, the head skip never came
    ASSERT_EQ(wav_step(env.ctx.get(), st.get(), {}, audio), 0);
    EXPECT_EQ(audio, std::vector<float>((size_t) (k_lfm3a_n_fft - k_lfm3a_hop) / 2, 0.0f));
    EXPECT_EQ(env.builds.builds(), 0);
}

//
// zonos3: codec rows through the band synthesiser
//

constexpr int64_t k_zonos3_row = 2948;

// The same plan as lfm3a_env: the graph looks rows up and the code after it is what gets tested.
// The mixer and the resampling values are kept here as well, because the expected audio comes from
// a second synthesiser made from the very same numbers.
struct zonos3_env {
    zonos3_env() :
        table(seeded(k_zonos3_row * k_table_rows, 21, -2.0f, 0.5f)), mixer(seeded(14, 22, -0.5f, 0.5f)),
        resample(seeded(735 * 736, 23, -0.01f, 0.01f)),
        builds(PROJECTOR_TYPE_ZONOS3_GEN, [](mtmd_graph & g, const mtmd_graph_args & a) {
            const int64_t n = a.n_frames;
            // The graph takes the codes codebook by codebook, while callers pass them frame by
            // frame. For the rows 4 and 1 it has to see 4, 1 at the front of its 20 codes, so the
            // test also fails if that reordering is lost.
            nabla_tensor * codes = graph_input(g, "inp_codes", NABLA_TYPE_I32, 10 * n);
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
                // With the row numbers in use the filler codes run from 101 upwards, far beyond
                // the 16 rows of the table. If one of them were taken for a first code, the lookup
                // would not quietly find a valid row. For r = 4, i = 1 the value is 148 + 101 =
                // 249.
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
    // The second pass goes on with the same state after its flush. It matches a fresh synthesiser
    // only if the flush left no filter history behind.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "a new stream" : "the stream after its flush");
        audio.clear();
        rows.clear();
        for (const auto & s : steps) {
            ASSERT_EQ(wav_step(env.ctx.get(), st.get(), zonos3_env::frames(s), audio), 0);
            for (const int32_t r : s) {
                // Collects the table rows the graph should have produced, in stream order, for the
                // reference run.
                rows.insert(rows.end(), env.table.begin() + r * k_zonos3_row,
                            env.table.begin() + (r + 1) * k_zonos3_row);
            }
        }
        ASSERT_EQ(wav_step(env.ctx.get(), st.get(), {}, audio), 0);
        mtmd_audio_resample_fir synth(env.mixer, env.resample, 736, 2208, 184, 736, 735);
        std::vector<float> want;
        // The reference gets the six rows in a single push, whereas the stream got them as 2, 1
        // and 3. Equal samples mean that the cuts between steps leave no trace.
        synth.push_frames(rows.data(), (int64_t) (rows.size() / k_zonos3_row), want);
        synth.finish(want);
        ASSERT_FALSE(want.empty());
        ASSERT_EQ(audio.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            // A fixed part for samples near zero plus a part that grows with the sample, as the
            // samples are not limited to full scale here.
            ASSERT_NEAR(audio[i], want[i], 1e-5 + 1e-5 * std::abs(want[i])) << "sample " << i;
        }
    }
    // Three graphs in each of the two passes; the flushes add none.
    EXPECT_EQ(env.builds.builds(), 6);
}

//
// qwen3tts: the reference prefix and the draws across a reset
//

struct qwen3tts_env {
    // The window is used twice, in the dimensions given to the reference decoder and in the
    // model's n_frames_w. Both come from this one argument so that they cannot drift apart. The
    // weights are read back from the model after its upload, so the reference computes with the
    // values the model holds.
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
        // Takes the raw generator output modulo the codebook size, so the codes lie in [0,
        // cb_size). Each frame has one code more than there are acoustic codebooks.
        std::mt19937 rng(seed);
        std::vector<int32_t> c((size_t) (n * (d.n_acoustic + 1)));
        for (int32_t & x : c) {
            x = (int32_t) (rng() % (uint32_t) d.cb_size);
        }
        return c;
    }
    std::vector<std::vector<int64_t>> rows(const std::vector<int32_t> & codes) const {
        const size_t g = (size_t) d.n_acoustic + 1;
        std::vector<std::vector<int64_t>> r;
        // Splits the flat list into whole frames; the integer division would leave out an
        // incomplete frame at the end.
        for (size_t f = 0; f < codes.size() / g; ++f) {
            r.emplace_back(codes.begin() + (std::ptrdiff_t)(f * g), codes.begin() + (std::ptrdiff_t)((f + 1) * g));
        }
        return r;
    }
    // The decoder's samples of frames [from, to) of a stream of the given frames, from its start.
    vecd decoded(const std::vector<int32_t> & codes, size_t from, size_t to) const {
        // Decodes from the start of the stream, because the samples of a frame depend on the
        // frames before it, and only then drops the first `from` frames. decoded(x, 3, 8) runs
        // eight frames and returns the samples of the last five. `to` must be above 0 and no
        // larger than the number of frames in `codes`.
        std::vector<std::vector<int64_t>> r = rows(codes);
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
    // The reference travels in two steps: its codes are put into the context, then
    // mtmd_gen_state_set_ref() hands them to this one state.
    env.ctx->ref_data.tokens = ref;
    ASSERT_EQ(mtmd_gen_state_set_ref(env.ctx.get(), st.get()), 0);

    // C = 5 frames: min(R, L - C) = 3 reference frames go first, their samples are dropped
    const std::vector<int32_t> c1 = env.frames(5, 2);
    // The last three frames rather than the first ones, 3 * g codes, since the frames nearest to
    // the new speech are the ones that matter to the decoder.
    const std::vector<int32_t> tail3(ref.end() - 3 * g, ref.end());
    std::vector<float> got;
    ASSERT_EQ(wav_step(env.ctx.get(), st.get(), c1, got), 0);
    expect_near(got, env.decoded(cat(tail3, c1), 3, 8), 2e-4);

    // the second chunk gets nothing in front and continues the stream
    const std::vector<int32_t> c2 = env.frames(2, 3);
    got.clear();
    ASSERT_EQ(wav_step(env.ctx.get(), st.get(), c2, got), 0);
    // Checked against a decode of the whole stream so far, 3 + 5 + 2 = 10 frames, of which only
    // the last two are compared. A decoder that had dropped its history, or had put the reference
    // in again, would give other samples.
    expect_near(got, env.decoded(cat(cat(tail3, c1), c2), 8, 10), 2e-4);

    // a reset makes the prefix due again, on a stream from its start: C = 2 takes all 5 frames
    mtmd_gen_state_reset(st.get());
    got.clear();
    ASSERT_EQ(wav_step(env.ctx.get(), st.get(), c2, got), 0);
    // min(5, 8 - 2) = 5, so the whole reference goes first and the two new frames are frames 5 and
    // 6 of a stream of seven. The frames from before the reset must have no influence any more.
    expect_near(got, env.decoded(cat(ref, c2), 5, 7), 2e-4);

    // a chunk of L frames leaves no room: nothing goes first, yet the prefix is spent
    mtmd_gen_state_reset(st.get());
    const std::vector<int32_t> c8 = env.frames(8, 4);
    got.clear();
    ASSERT_EQ(wav_step(env.ctx.get(), st.get(), c8, got), 0);
    expect_near(got, env.decoded(c8, 0, 8), 2e-4);
    got.clear();
    ASSERT_EQ(wav_step(env.ctx.get(), st.get(), c2, got), 0);
    // The stream now has 8 + 2 frames and still no reference frames: a prefix that found no room
    // is not put off until the next chunk.
    expect_near(got, env.decoded(cat(c8, c2), 8, 10), 2e-4);
}

// One code step on the hidden row; the codes it returned.
std::vector<int32_t> code_step(mtmd_context * ctx, mtmd_gen_state * st, const std::vector<float> & hidden,
                               int32_t code0, std::vector<float> * next = nullptr) {
    mtmd_gen_audio_params p;
    p.mode = MTMD_GEN_AUDIO_MODE_CODES;
    p.code0 = code0;
    p.hidden = hidden.data();
    // The test of the draws passes the same 6 and 1.0f to its reference prediction, so a change
    // here needs the same change there.
    p.top_k = 6;
    p.top_p = 1.0f;
    p.temperature = 0.9f;
    mtmd_gen_audio_output out;
    if (mtmd_gen_audio_process(ctx, st, &p, &out) != 0) {
        // ASSERT macros only work in functions returning void, so the failure is recorded by hand
        // and an empty list is returned.
        ADD_FAILURE() << "the code step failed";
        return {};
    }
    if (next != nullptr && out.next_embd != nullptr) {
        // Copied at once, so that the caller's row does not depend on what later steps do with the
        // output's memory.
        next->assign(out.next_embd, out.next_embd + k_width);
    }
    return std::vector<int32_t>(out.codes, out.codes + out.n_codes);
}

TEST(GenDispatch, Qwen3ttsCodeStepsDrawOnAcrossAReset) {
    qwen3tts_env env(8);
    const uint32_t seed = 17;
    state_ptr st(mtmd_gen_state_init(env.ctx.get(), seed));
    ASSERT_NE(st, nullptr);
    // A twin of the state's generator, started from the same seed. It is advanced by hand, so it
    // stays level only if a step draws exactly once for each acoustic codebook; one draw more or
    // less would shift every step after it.
    std::mt19937 rng(seed);
    const std::vector<float> hidden = q3_seeded((size_t) k_width, 41, 1.0f);
    const vecd hidden_d(hidden.begin(), hidden.end());
    for (int s = 0; s < 6; ++s) {
        SCOPED_TRACE(testing::Message() << "step " << s);
        if (s == 3) {
            // The twin is deliberately not seeded again here. Steps 3 to 5 match only if the reset
            // leaves the state's generator where it stood.
            mtmd_gen_state_reset(st.get());
        }
        // Varies the first code from step to step and keeps it inside its vocabulary.
        const int32_t code0 = (s * 5) % (int32_t) env.d.vocab0;
        vecd u;
        for (int64_t k = 0; k < env.d.n_acoustic; ++k) {
            u.push_back(mtmd_gen_uniform(rng, 0.0f, 1.0f));
        }
        // The reference gets the uniform numbers themselves, so the sampled codes can be compared
        // exactly and not just by their distribution.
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
        // Passes only the process and the two sampling limits on to the real graph class. The
        // graphs are the genuine ones; only build() is wrapped in counting.
        counted(mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args & a, concurrent_builds & c) :
            mtmd_graph_qwen3tts_gen(ctx, img, a.gen_process, a.top_k, a.top_p), c_(c) {}
        nabla_cgraph * build() override {
            const int now = ++c_.active;
            // Raises the recorded maximum without a lock. If another thread changes `most` first,
            // the exchange fails and loads the newer value into `seen`; the loop then ends by
            // itself once that value is at least as high as `now`.
            int seen = c_.most.load();
            while (now > seen && !c_.most.compare_exchange_weak(seen, now)) {
            }
            // Gives the other thread an opportunity to start its build while this one is still
            // counted as active.
            std::this_thread::yield();
            nabla_cgraph * gf = mtmd_graph_qwen3tts_gen::build();
            --c_.active;
            return gf;
        }

    private:
        concurrent_builds & c_;
    };
};

// Two streams stepping together on one context (the second on a sub-context of its own while the
// first holds the context's) give what each gives alone. The fixture's sub-context skips the
// warm-up that would settle flash attention; a stream's own sub-context warms up, so both are
// given the same setting here, as a loaded context has.
TEST(GenDispatch, TwoStreamsOnOneContextGiveWhatEachGivesAlone) {
    qwen3tts_env env(8);
    env.ctx->ctx_gen->flash_attn_type = 0;
    env.ctx->gen_params.flash_attn_type = 0;
    concurrent_builds counter;
    const std::vector<float> hidden = q3_seeded((size_t) k_width, 41, 1.0f);
    const std::vector<int32_t> chunk = env.frames(3, 9);
    constexpr int n_steps = 12;
    // each stream alternates code steps and decoder chunks; seeds differ
    // states are made before the context may be held: making one takes the context's lock
    const auto run = [&](mtmd_gen_state * st) {
        std::vector<int32_t> codes;
        std::vector<float> audio;
        if (st == nullptr) {
            return std::make_pair(codes, audio);
        }
        for (int s = 0; s < n_steps; ++s) {
            // Code steps and chunks alternate on the same state, so both the generator and the
            // decoder history have to survive being interleaved with the other stream.
            const std::vector<int32_t> c = code_step(env.ctx.get(), st, hidden, s % 4);
            codes.insert(codes.end(), c.begin(), c.end());
            if (wav_step(env.ctx.get(), st, chunk, audio) != 0) {
                ADD_FAILURE() << "a chunk failed";
            }
        }
        return std::make_pair(codes, audio);
    };
    // Makes its own state and may therefore only be called while the context's mutex is free.
    const auto stream = [&](uint32_t seed) {
        state_ptr st(mtmd_gen_state_init(env.ctx.get(), seed));
        return run(st.get());
    };
    const auto alone_a = stream(101);
    const auto alone_b = stream(202);
    ASSERT_FALSE(alone_a.first.empty());
    // The comparison below has to be able to tell the streams apart: if both gave the same codes,
    // mixed-up generators would pass unnoticed.
    ASSERT_NE(alone_a.first, alone_b.first);

    // free: whichever finds the context busy steps on its own; held: both always do
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "another caller holds the context" : "nothing else holds the context");
        // The same seeds as in the runs alone, but new states, since those runs have already used
        // up draws and decoder history.
        state_ptr sa(mtmd_gen_state_init(env.ctx.get(), 101));
        state_ptr sb(mtmd_gen_state_init(env.ctx.get(), 202));
        // Created unlocked, and locked only after both states have been made.
        std::unique_lock<std::mutex> other(env.ctx->mutex, std::defer_lock);
        if (held) {
            other.lock();
        }
        // The call sits inside decltype and is never carried out; it only names the pair type.
        decltype(run(nullptr)) got_a, got_b;
        std::thread ta([&] { got_a = run(sa.get()); });
        std::thread tb([&] { got_b = run(sb.get()); });
        // Both joins come before the unlock, so in the held case the mutex stays taken for the
        // whole of both runs. A stream that waited for it instead of using a sub-context of its
        // own would hang here.
        ta.join();
        tb.join();
        if (held) {
            other.unlock();
        }
        // Exact equality of codes and samples. This relies on the shared and the separate
        // sub-context using the same attention setting, which is why it is fixed at the top of the
        // test.
        EXPECT_EQ(got_a, alone_a);
        EXPECT_EQ(got_b, alone_b);
    }
    // An upper bound only. One build at a time is accepted too, because whether the threads
    // overlap depends on scheduling.
    EXPECT_LE(counter.most.load(), 2);
}

//
// Text models of the flow families
//

mtmd_hparams lm_hparams() {
    // A text model small enough to be written, loaded and run within a test. n_embd has to equal
    // k_lm_width, since the contexts below size their projector tensors by that constant.
    mtmd_hparams hp;
    hp.n_embd = 32;
    hp.n_ff = 48;
    hp.n_head = 4;
    hp.n_head_kv = 2;
    hp.n_layer = 2;
    hp.eps = 1e-5f;
    return hp;
}

// The group written to a projector file and loaded back as voxcpm2's residual or yue2's NAR model.
mtmd_gen_lm_ptr load_lm(const lm_group & g, bool nar) {
    projector_file f(13);
    add_group(f, g);
    // The loaders take a path, so the group goes through a real temporary file. It is deleted as
    // soon as the loader has returned, before the result is looked at, so a failed load leaves no
    // file behind.
    const std::string path = f.write_temp("gen-dispatch-lm");
    mtmd_gen_lm_ptr m =
        nar ? mtmd_gen_lm_load_nar(path, nullptr, lm_hparams()) : mtmd_gen_lm_load_res(path, nullptr, lm_hparams());
    std::remove(path.c_str());
    return m;
}

constexpr int64_t k_lm_width = 32;   // the width of both text models, heads of 128 for the residual one

std::unique_ptr<mtmd_context> voxcpm2_context() {
    std::unique_ptr<mtmd_context> ctx = context_of(PROJECTOR_TYPE_VOXCPM2_GEN, [](gen_graph_model & m) {
        m.add("a.gen.enc_to_lm.weight", {1, k_lm_width}, std::vector<float>(k_lm_width, 0.0f));
    });
    ctx->res_lm = load_lm(res_group(lm_hparams(), k_lm_width, 256, 128, 2), false);
    // Set explicitly, so that contexts made from the residual model use a fixed attention setting;
    // the other text model gets the same below.
    ctx->res_lm_flash_attn = 0;
    return ctx;
}

// The limit covers prompt, frames and the two empty frames put around them. With 575 frames a
// prompt of 23999 gives 23999 + 575 + 2 = 24576 and fits, while 24000 gives 24577 and is refused.
constexpr int64_t k_song_max = 24576;

std::unique_ptr<mtmd_context> yue2_context() {
    std::unique_ptr<mtmd_context> ctx = context_of(PROJECTOR_TYPE_YUE2_GEN, [](gen_graph_model & m) {
        m.add("a.gen.nar.out.weight", {k_lm_width, 1}, std::vector<float>(k_lm_width, 0.0f));
        // Replaces the backbone width of eight for this type: hidden rows and text model are both
        // 32 wide here.
        m.model.hparams.n_embd = (int32_t) k_lm_width;
        // The time model is held as plain vectors because yue2_time_embedding() computes with it
        // directly, outside any graph. Its first layer takes 256 values to 32, its second 32 to
        // 32. The values are random so that a swapped index changes the result.
        m.model.yue2_nar_time_0_w = seeded(256 * k_lm_width, 31, -0.1f, 0.1f);
        m.model.yue2_nar_time_0_b = seeded(k_lm_width, 32, -0.1f, 0.1f);
        m.model.yue2_nar_time_2_w = seeded(k_lm_width * k_lm_width, 33, -0.2f, 0.2f);
        m.model.yue2_nar_time_2_b = seeded(k_lm_width, 34, -0.1f, 0.1f);
    });
    ctx->nar_lm = load_lm(nar_group(lm_hparams()), true);
    ctx->nar_lm_flash_attn = 0;
    return ctx;
}

TEST(GenDispatch, FlowFamiliesRefuseBeforeAnyGraphIsBuilt) {
    static const std::vector<float> hidden(3 * k_lm_width, 0.5f);
    static const std::vector<float> feats(3 * k_lm_width, 0.25f);
    // Bytes that are present, so the check for a missing state passes, but that no context can
    // load. Whatever refuses them therefore comes after the length check.
    static const std::vector<uint8_t> junk(64, 7);
    const std::string vox = "mtmd_gen_code_voxcpm2: ";
    const std::string yue = "mtmd_gen_flow_yue2: ";
    const std::string needs = vox + "voxcpm2 needs the hidden states, and the input rows for audio rows\n";
    // Both the frame count and the prompt length are parameters, so the same request serves for no
    // frames, for one position too many and for the exact limit.
    const auto song = [](int64_t frames, int64_t prompt) {
        return [=](mtmd_gen_audio_params & p) {
            p.n_codes = (int32_t) frames;
            p.n_pos = prompt;
            p.state = junk.data();
            p.state_size = junk.size();
        };
    };
    expect_refused_before_building({
        {"voxcpm2 without hidden states", PROJECTOR_TYPE_VOXCPM2_GEN, [](mtmd_gen_audio_params &) {}, needs},
        {"voxcpm2 features of another row count", PROJECTOR_TYPE_VOXCPM2_GEN,
         [](mtmd_gen_audio_params & p) {
             p.hidden = hidden.data();
             p.feats = feats.data();
             p.n_feats = 2 * k_lm_width;
         },
         needs},
        {"voxcpm2 prefill features for one row of three", PROJECTOR_TYPE_VOXCPM2_GEN,
         [](mtmd_gen_audio_params & p) {
             // A first code of -1 marks a prefill, for which n_codes is the number of hidden rows.
             // Three rows are given but features for only one.
             p.code0 = -1;
             p.n_codes = 3;
             p.hidden = hidden.data();
             p.feats = feats.data();
             p.n_feats = k_lm_width;
         },
         needs},
        {"voxcpm2 one flow step", PROJECTOR_TYPE_VOXCPM2_GEN,
         [](mtmd_gen_audio_params & p) {
             p.hidden = hidden.data();
             // One below the accepted range; the next case is one above it, so together they pin
             // down both ends.
             p.flow_steps = 1;
         },
         vox + "flow steps must be in [2, 32]\n"},
        {"voxcpm2 33 flow steps", PROJECTOR_TYPE_VOXCPM2_GEN,
         [](mtmd_gen_audio_params & p) {
             p.hidden = hidden.data();
             p.flow_steps = 33;
         },
         vox + "flow steps must be in [2, 32]\n"},
        {"yue2 without a backbone state", PROJECTOR_TYPE_YUE2_GEN,
         [](mtmd_gen_audio_params & p) {
             p.n_codes = 4;
             p.n_pos = 3;
         },
         yue + "yue2 needs the frame count and the backbone state\n"},
        {"yue2 without frames", PROJECTOR_TYPE_YUE2_GEN, song(0, 3),
         yue + "yue2 needs the frame count and the backbone state\n"},
        {"yue2 one position past the song limit", PROJECTOR_TYPE_YUE2_GEN, song(575, k_song_max - 575 - 1),
         yue + "song too long: 24000 prompt positions + 575 frames, max 24576 positions\n"},
        // at the limit the length passes and the junk state is what is refused
        {"yue2 at the song limit", PROJECTOR_TYPE_YUE2_GEN, song(575, k_song_max - 575 - 2),
         "yue2_nar_context: cannot load the backbone state, the backbone context must use an F16 KV cache\n"},
        {"music3 waveform of a partial condition row", PROJECTOR_TYPE_MINIMAX_MUSIC3_GEN,
         [](mtmd_gen_audio_params & p) {
             p.mode = MTMD_GEN_AUDIO_MODE_WAV;
             p.feats = feats.data();
             p.n_feats = 5;
         },
         "mtmd_gen_wav_music3: minimax_music3 needs whole condition rows\n"},
    });
}

//
// voxcpm2: the residual rows and the local flow
//

// Stand-ins of the residual input graph (the rows' tanh for the residual model, half the rows plus
// the features for the flow) and of the flow (the conditioning patch moved by the sum of its two
// rows and a tenth of the noise); the flow throws while `fail` is set.
struct voxcpm2_env {
    voxcpm2_env() :
        builds(PROJECTOR_TYPE_VOXCPM2_GEN,
               [this](mtmd_graph & g, const mtmd_graph_args & a) {
                   // Keeps the arguments of the graph made last. A full step makes the residual
                   // input graph first and the flow after it, so following a step these are the
                   // arguments of the flow.
                   last = a;
                   nabla_context * c0 = g.ctx0;
                   if (a.gen_process == MTMD_SUBCTX_GEN_PROCESS_FEATS_IN) {
                       nabla_tensor * raw = graph_input(g, "inp_raw", NABLA_TYPE_F32, k_lm_width, a.n_frames);
                       nabla_tensor * second = nabla_scale(c0, raw, 0.5f);
                       if (a.features) {
                           nabla_tensor * f = graph_input(g, "inp_feats", NABLA_TYPE_F32, k_lm_width, a.n_frames);
                           second = nabla_add(c0, second, f);
                       }
                       // Joins along the rows: for three input rows the output has six, the first
                       // three for the residual model and the last three for the flow.
                       nabla_tensor * out = nabla_concat(c0, nabla_tanh(c0, raw), second, 1);
                       nabla_set_name(out, "out_feats");
                       nabla_set_output(out);
                       // The returned score does not depend on these rows, so they have to be put
                       // into the graph explicitly.
                       nabla_graph_expand(g.gf, out);
                       // the end-of-speech score: the first value of the first row
                       nabla_tensor * eos = nabla_cont(c0, nabla_view_1d(c0, raw, 1, 0));
                       nabla_set_name(eos, "out_eos_score");
                       nabla_set_output(eos);
                       return eos;
                   }
                   // By now the step's input graph has run, so this is a failure in the middle of
                   // a step, with the residual model already fed.
                   if (fail) {
                       throw std::runtime_error("the flow is made to fail");
                   }
                   nabla_tensor * raw = graph_input(g, "inp_raw", NABLA_TYPE_F32, k_lm_width, 2);
                   nabla_tensor * cond = graph_input(g, "inp_cond", NABLA_TYPE_F32, 256);
                   nabla_tensor * noise = graph_input(g, "inp_noise", NABLA_TYPE_F32, 256);
                   nabla_tensor * pd = graph_input(g, "inp_pos_dit", NABLA_TYPE_I32, 4);
                   nabla_tensor * pe = graph_input(g, "inp_pos_enc", NABLA_TYPE_I32, 4);
                   // A single value made of the sum of both input rows. The positions enter with a
                   // factor of zero, only so that the graph contains them.
                   nabla_tensor * shift =
                       nabla_add(c0, nabla_sum(c0, raw), nabla_add(c0, read_nothing_of(g, pd), read_nothing_of(g, pe)));
                   // Depends on the carried patch, the noise and both rows at once, so an error in
                   // any of them shows in the features.
                   nabla_tensor * feats = nabla_add(c0, nabla_add(c0, cond, nabla_scale(c0, noise, 0.1f)), shift);
                   nabla_set_name(feats, "out_feats");
                   nabla_set_output(feats);
                   // Needed for the same reason as in the branch above: the row returned next is
                   // only a view of the input and does not lead to the features.
                   nabla_graph_expand(g.gf, feats);
                   // the next backbone row: the residual model's state, the second row of the input
                   return nabla_cont(c0, nabla_view_2d(c0, raw, k_lm_width, 1, raw->nb[1], raw->nb[1]));
               }),
        ctx(voxcpm2_context()) {}

    mtmd_graph_args last;
    // Read when a graph is made, so a test can switch the failure on and off between steps of one
    // environment.
    bool fail = false;
    build_counter builds;
    std::unique_ptr<mtmd_context> ctx;
};

// Copies of what a step handed out. The vectors stay empty where the output pointer was null, as
// after a prefill or a failure.
struct vox_result {
    int32_t rc;
    std::vector<float> feats, embd;
};

vox_result vox_step(voxcpm2_env & env, mtmd_gen_state * st, int32_t code0, const std::vector<float> & hidden,
                    int32_t flow_steps = 4) {
    mtmd_gen_audio_params p = mtmd_gen_audio_defaults(env.ctx.get());
    p.code0 = code0;
    p.hidden = hidden.data();
    // The row count follows from the length of the hidden states, so one helper serves prefills of
    // several rows and single steps.
    p.n_codes = (int32_t) (hidden.size() / k_lm_width);
    p.flow_steps = flow_steps;
    mtmd_gen_audio_output out;
    vox_result r;
    r.rc = mtmd_gen_audio_process(env.ctx.get(), st, &p, &out);
    if (out.feats != nullptr) {
        r.feats.assign(out.feats, out.feats + out.n_feats);
    }
    if (out.next_embd != nullptr) {
        r.embd.assign(out.next_embd, out.next_embd + k_lm_width);
    }
    return r;
}

TEST(GenDispatch, Voxcpm2PrefillFeedsTheResidualModelAndReturnsNothing) {
    voxcpm2_env env;
    state_ptr st(mtmd_gen_state_init(env.ctx.get(), 5));
    ASSERT_NE(st, nullptr);
    mtmd_gen_audio_params p = mtmd_gen_audio_defaults(env.ctx.get());
    const std::vector<float> hidden = seeded(5 * k_lm_width, 51, -1.0f, 1.0f);
    p.code0 = -1;
    p.hidden = hidden.data();
    p.n_codes = 5;
    mtmd_gen_audio_output out;
    ASSERT_EQ(mtmd_gen_audio_process(env.ctx.get(), st.get(), &p, &out), 0);
    EXPECT_EQ(out.codes, nullptr);
    EXPECT_EQ(out.feats, nullptr);
    EXPECT_EQ(out.n_feats, 0u);
    EXPECT_EQ(out.next_embd, nullptr);
    EXPECT_FALSE(out.stop);
    EXPECT_EQ(out.samples, nullptr);
    EXPECT_EQ(st->res_n_past, 5);
    // Five rows take the positions 0 to 4. Checking the residual context itself as well as
    // res_n_past shows that the count and the memory agree.
    EXPECT_EQ(tarn_memory_seq_pos_max(tarn_get_memory(st->res_ctx.get()), 0), 4);
    EXPECT_EQ(env.builds.builds(), 1);   // the residual input only

    // a step after it: the flow runs, with the default 10 steps when none is asked for
    const vox_result r = vox_step(env, st.get(), 0, seeded(k_lm_width, 52, -1.0f, 1.0f), 0);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.feats.size(), 256u);
    EXPECT_EQ(env.last.flow_steps, 10);
    EXPECT_EQ(st->res_n_past, 6);
    // The patch just produced is carried over as the condition of the next step.
    EXPECT_EQ(st->res_prefix, r.feats);
}

TEST(GenDispatch, Voxcpm2EndOfSpeechIsTheResidualInputsScore) {
    voxcpm2_env env;
    state_ptr st(mtmd_gen_state_init(env.ctx.get(), 5));
    ASSERT_NE(st, nullptr);
    for (const float first : {0.5f, -0.5f}) {
        SCOPED_TRACE(first);
        std::vector<float> hidden = seeded(k_lm_width, 55, -1.0f, 1.0f);
        hidden[0] = first;
        mtmd_gen_audio_params p = mtmd_gen_audio_defaults(env.ctx.get());
        p.hidden = hidden.data();
        mtmd_gen_audio_output out;
        ASSERT_EQ(mtmd_gen_audio_process(env.ctx.get(), st.get(), &p, &out), 0);
        EXPECT_EQ(out.stop, first > 0.0f);   // the threshold is 0
    }
}

TEST(GenDispatch, Voxcpm2FailedFlowTakesItsRowsBackOut) {
    voxcpm2_env env;
    const std::vector<float> prompt = seeded(3 * k_lm_width, 61, -1.0f, 1.0f);
    const std::vector<float> h1 = seeded(k_lm_width, 62, -1.0f, 1.0f);
    const std::vector<float> h2 = seeded(k_lm_width, 63, -1.0f, 1.0f);
    state_ptr plain(mtmd_gen_state_init(env.ctx.get(), 9));
    // The same seed as the plain state. After the same prefill the two differ only in the step
    // that fails.
    state_ptr failed(mtmd_gen_state_init(env.ctx.get(), 9));
    ASSERT_TRUE(plain && failed);
    ASSERT_EQ(vox_step(env, plain.get(), -1, prompt).rc, 0);
    ASSERT_EQ(vox_step(env, failed.get(), -1, prompt).rc, 0);

    env.fail = true;
    {
        mtmd_log_lines log;
        EXPECT_EQ(vox_step(env, failed.get(), 0, h1).rc, 1);
        EXPECT_TRUE(log.has("mtmd_gen_code_voxcpm2: encode failed (flow)\n", NABLA_LOG_LEVEL_ERROR));
    }
    env.fail = false;
    // Back to the three rows of the prompt, at positions 0 to 2. Had the row of the failed step
    // stayed, the next step would be decoded behind a row that belongs to no result.
    EXPECT_EQ(failed->res_n_past, 3);
    EXPECT_EQ(tarn_memory_seq_pos_max(tarn_get_memory(failed->res_ctx.get()), 0), 2);

    // Repeats the failed step with h1 and adds one more with h2. The noise is part of the
    // features, so exact equality also means that the failed step did not shift the state's draws.
    for (const std::vector<float> * h : {&h1, &h2}) {
        const vox_result want = vox_step(env, plain.get(), 0, *h);
        const vox_result got = vox_step(env, failed.get(), 0, *h);
        ASSERT_EQ(want.rc, 0);
        ASSERT_EQ(got.rc, 0);
        EXPECT_EQ(got.feats, want.feats);
        EXPECT_EQ(got.embd, want.embd);
    }
    EXPECT_EQ(failed->res_n_past, 5);

    // a reset empties the residual context and the carried patch
    mtmd_gen_state_reset(failed.get());
    EXPECT_EQ(failed->res_n_past, 0);
    EXPECT_EQ(failed->res_prefix, std::vector<float>(256, 0.0f));
    // -1 is what an empty sequence reports as its last position.
    EXPECT_EQ(tarn_memory_seq_pos_max(tarn_get_memory(failed->res_ctx.get()), 0), -1);
}

TEST(GenDispatch, Voxcpm2ResidualContextHoldsAtMost8192Rows) {
    voxcpm2_env env;
    state_ptr st(mtmd_gen_state_init(env.ctx.get(), 5));
    ASSERT_NE(st, nullptr);
    // Set by hand to come near the limit without feeding thousands of rows: 8190 + 3 = 8193 is
    // refused, while 8190 + 1 = 8191 is accepted below.
    st->res_n_past = 8190;
    {
        mtmd_log_lines log;
        EXPECT_EQ(vox_step(env, st.get(), -1, seeded(3 * k_lm_width, 71, -1.0f, 1.0f)).rc, 1);
        EXPECT_TRUE(log.has("mtmd_gen_code_voxcpm2: the residual LM holds at most 8192 rows\n", NABLA_LOG_LEVEL_ERROR));
    }
    // Refused before even the residual input graph, so there is nothing to take back.
    EXPECT_EQ(env.builds.builds(), 0);
    EXPECT_EQ(vox_step(env, st.get(), 0, seeded(k_lm_width, 72, -1.0f, 1.0f)).rc, 0);
    EXPECT_EQ(st->res_n_past, 8191);
}

//
// yue2: the flow through the non-autoregressive model over the backbone's prompt
//

// The saved sequence of a causal context of the NAR model that decoded n_prompt rows; its caches
// of the given type.
std::vector<uint8_t> backbone_state(mtmd_context & ctx, int32_t n_prompt, nabla_type cache) {
    tarn_context_params cp = tarn_context_default_params();
    cp.n_ctx = 64;
    cp.n_seq_max = 1;
    cp.flash_attn_type = 0;
    cp.embeddings = true;
    // The cache type is part of the saved layout, which is what lets the refusal test below make a
    // state that cannot be restored.
    cp.type_k = cache;
    cp.type_v = cache;
    // The NAR model itself plays the backbone, so the number and size of the layers in the saved
    // state fit the context that will load it.
    std::unique_ptr<tarn_context, mtmd_tarn_context_deleter> lctx(tarn_init_from_model(ctx.nar_lm.get(), cp));
    std::unique_ptr<tarn_batch_ext, mtmd_tarn_batch_ext_deleter> batch(tarn_batch_ext_init(lctx.get()));
    const std::vector<float> rows = seeded((size_t) n_prompt * k_lm_width, 81, -1.0f, 1.0f);
    for (int32_t i = 0; i < n_prompt; ++i) {
        const tarn_batch_ext_embd e = {rows.data() + (size_t) i * k_lm_width, 1, (uint64_t) k_lm_width};
        const int32_t idx = tarn_batch_ext_add_embd(batch.get(), 0, e);
        // The batch takes four position components per row; a plain sequence has the same number
        // in each of them.
        const tarn_pos pos[4] = {i, i, i, i};
        EXPECT_GE(idx, 0);
        EXPECT_TRUE(tarn_batch_ext_set_pos_multi(batch.get(), idx, pos));
        EXPECT_TRUE(tarn_batch_ext_set_output(batch.get(), idx, true));
    }
    EXPECT_EQ(tarn_process(lctx.get(), 1, batch.get()), 0);
    std::vector<uint8_t> bytes(tarn_state_seq_get_size(lctx.get(), 0));
    // The first size only makes room. The buffer is then cut to the number of bytes actually
    // written, and an empty result means that saving failed.
    bytes.resize(tarn_state_seq_get_data(lctx.get(), bytes.data(), bytes.size(), 0));
    return bytes;
}

// Stand-ins of the latent input (the first half of each frame) and output (each row twice, a
// tenth of it) graphs, counted by process.
struct yue2_env {
    yue2_env() :
        builds(PROJECTOR_TYPE_YUE2_GEN,
               [this](mtmd_graph & g, const mtmd_graph_args & a) {
                   nabla_context * c0 = g.ctx0;
                   nabla_tensor * out = nullptr;
                   if (a.gen_process == MTMD_SUBCTX_GEN_PROCESS_LATENT_IN) {
                       ++n_in;
                       nabla_tensor * in = graph_input(g, "inp_feats", NABLA_TYPE_F32, 64, a.n_frames);
                       // Takes the first 32 of the 64 values of a frame. The view is strided
                       // across the rows, and cont makes it a contiguous tensor of its own.
                       out = nabla_cont(c0, nabla_view_2d(c0, in, k_lm_width, a.n_frames, in->nb[1], 0));
                   } else {
                       ++n_out;
                       nabla_tensor * in = graph_input(g, "inp_feats", NABLA_TYPE_F32, k_lm_width, a.n_frames);
                       // Joins each row to itself, 32 + 32 = 64 values, to get back to the latent
                       // width. The factor 0.1 is repeated in yue2_velocity().
                       out = nabla_scale(c0, nabla_concat(c0, in, in, 0), 0.1f);
                   }
                   nabla_set_name(out, "out_feats");
                   nabla_set_output(out);
                   return out;
               }),
        ctx(yue2_context()) {}

    int n_in = 0;
    int n_out = 0;
    build_counter builds;
    std::unique_ptr<mtmd_context> ctx;
};

TEST(GenDispatch, Yue2DefaultFlowMakes64EvaluationsOverTheBackbonePrompt) {
    yue2_env env;
    const std::vector<uint8_t> saved = backbone_state(*env.ctx, 3, NABLA_TYPE_F16);
    ASSERT_FALSE(saved.empty());
    state_ptr st(mtmd_gen_state_init(env.ctx.get(), 4));
    ASSERT_NE(st, nullptr);
    mtmd_gen_audio_params p;
    p.n_codes = 5;
    p.state = saved.data();
    p.state_size = saved.size();
    p.n_pos = 3;
    mtmd_gen_audio_output out;
    ASSERT_EQ(mtmd_gen_audio_process(env.ctx.get(), st.get(), &p, &out), 0);
    // One flow step makes two evaluations, as the test of the midpoint rule shows, so 64
    // evaluations are a default of 32 steps. Each runs one input and one output graph.
    EXPECT_EQ(env.n_in, 64);
    EXPECT_EQ(env.n_out, 64);
    // Five frames of 64 values. The two empty frames around them are not handed out.
    ASSERT_EQ(out.n_feats, 5u * 64u);
    // The output points into the state instead of owning its data, so it is good only as long as
    // the state lives and its features are not replaced.
    ASSERT_EQ(out.feats, st->feats.data());
    for (size_t i = 0; i < out.n_feats; ++i) {
        ASSERT_TRUE(std::isfinite(out.feats[i])) << i;
    }

    // the same song again from the same seed: each evaluation saw only the prompt
    state_ptr again(mtmd_gen_state_init(env.ctx.get(), 4));
    mtmd_gen_audio_output out2;
    ASSERT_EQ(mtmd_gen_audio_process(env.ctx.get(), again.get(), &p, &out2), 0);
    EXPECT_EQ(again->feats, st->feats);
}

// The velocity of the stand-in graphs around a non-causal decode of the NAR model over the
// restored prompt: frames padded with an empty one on each side, their first 32 values plus the
// time embedding and the sinusoidal position rows, decoded at the positions after the prompt.
vecd yue2_velocity(mtmd_context & ctx, const std::vector<uint8_t> & saved, int32_t n_prompt, const vecd & x, double t) {
    const int64_t H = k_lm_width;
    // Two frames make N = 4 rows, the first and the last of them empty. After a prompt of three
    // rows they take the positions 3 to 6.
    const int64_t N = (int64_t) x.size() / 64 + 2;
    const std::vector<float> T = yue2_time_embedding(*ctx.model_gen, t);
    std::vector<float> rows((size_t) (N * H));
    for (int64_t i = 0; i < N; ++i) {
        for (int64_t k = 0; k < H; ++k) {
            // The casts to float repeat the rounding the values get on their way through the
            // model's tensors, so the comparison does not have to allow for it.
            const double in = i == 0 || i == N - 1 ? 0.0 : (double) (float) x[(size_t) ((i - 1) * 64 + k)];
            // Pairs of sine and cosine over the row number i, which counts the empty first row as
            // 0 and does not include the prompt.
            const double a = (double) i * std::exp(-2.0 * (double) (k / 2) * std::log(10000.0) / (double) H);
            const double pos = k % 2 == 0 ? std::sin(a) : std::cos(a);
            rows[(size_t) (i * H + k)] = (float) (in + T[(size_t) k] + (double) (float) pos);
        }
    }
    tarn_context_params cp = tarn_context_default_params();
    cp.n_ctx = (uint32_t) (n_prompt + N);
    // All N rows must go through in a single batch: without a causal mask each row attends to the
    // others, which it cannot do across a split.
    cp.n_batch = cp.n_ubatch = (uint32_t) N;
    cp.n_seq_max = 1;
    // No pooling, so that every row keeps an embedding of its own, and attention type 1 for the
    // non-causal decode; the state being restored came from a causal context.
    cp.pooling_type = 0;
    cp.attention_type = 1;
    cp.flash_attn_type = 0;
    cp.embeddings = true;
    std::unique_ptr<tarn_context, mtmd_tarn_context_deleter> lctx(tarn_init_from_model(ctx.nar_lm.get(), cp));
    EXPECT_GT(tarn_state_seq_set_data(lctx.get(), saved.data(), saved.size(), 0), 0u);
    std::unique_ptr<tarn_batch_ext, mtmd_tarn_batch_ext_deleter> batch(tarn_batch_ext_init(lctx.get()));
    for (int64_t i = 0; i < N; ++i) {
        const tarn_batch_ext_embd e = {rows.data() + (size_t) (i * H), 1, (uint64_t) H};
        const int32_t idx = tarn_batch_ext_add_embd(batch.get(), 0, e);
        const tarn_pos p = (tarn_pos) (n_prompt + i);
        const tarn_pos pos[4] = {p, p, p, p};
        EXPECT_TRUE(idx >= 0 && tarn_batch_ext_set_pos_multi(batch.get(), idx, pos) &&
                    tarn_batch_ext_set_output(batch.get(), idx, true));
    }
    EXPECT_EQ(tarn_process(lctx.get(), 1, batch.get()), 0);
    const float * embd = tarn_get_embeddings(lctx.get());
    vecd v;
    for (int64_t i = 1; i + 1 < N; ++i) {
        for (int rep = 0; rep < 2; ++rep) {
            for (int64_t k = 0; k < H; ++k) {
                v.push_back(0.1 * (double) embd[(size_t) (i * H + k)]);
            }
        }
    }
    return v;
}

TEST(GenDispatch, Yue2OneStepIsTheMidpointRuleFromNoise) {
    yue2_env env;
    const std::vector<uint8_t> saved = backbone_state(*env.ctx, 3, NABLA_TYPE_F16);
    state_ptr st(mtmd_gen_state_init(env.ctx.get(), 6));
    ASSERT_NE(st, nullptr);
    mtmd_gen_audio_params p;
    p.n_codes = 2;
    p.state = saved.data();
    p.state_size = saved.size();
    p.n_pos = 3;
    p.flow_steps = 1;
    mtmd_gen_audio_output out;
    ASSERT_EQ(mtmd_gen_audio_process(env.ctx.get(), st.get(), &p, &out), 0);
    EXPECT_EQ(env.n_in, 2);

    // Starts from the seed of the state, so the first 128 normals are the noise the flow began
    // with, provided nothing else was drawn before it.
    std::mt19937 rng(6);
    mtmd_gen_normal normal(0.0f, 1.0f);
    vecd x(2 * 64);
    for (double & v : x) {
        v = normal(rng);
    }
    // Time runs from 1 down to 0. With one step, the velocity at t = 1 is used only to reach the
    // middle, x - 0.5 * u; the velocity found there at t = 0.5 then carries the whole step, x - 1
    // * w.
    const vecd u = yue2_velocity(*env.ctx, saved, 3, x, 1.0);
    vecd mid(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        mid[i] = x[i] - 0.5 * u[i];
    }
    const vecd w = yue2_velocity(*env.ctx, saved, 3, mid, 0.5);
    ASSERT_EQ(out.n_feats, x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        ASSERT_NEAR(out.feats[i], x[i] - w[i], 1e-4) << i;
    }
}

TEST(GenDispatch, Yue2RefusesAStateOfAnotherLayoutOrLength) {
    yue2_env env;
    // One state serves both cases, so the second refusal also has to work on a state that has just
    // been refused.
    state_ptr st(mtmd_gen_state_init(env.ctx.get(), 4));
    ASSERT_NE(st, nullptr);
    const std::vector<uint8_t> f32 = backbone_state(*env.ctx, 3, NABLA_TYPE_F32);
    const std::vector<uint8_t> f16 = backbone_state(*env.ctx, 3, NABLA_TYPE_F16);
    // The first case fails while the saved bytes are loaded. The second loads well but holds the
    // positions 0 to 2 only, so it is the request for four that is refused.
    struct row {
        const char * what;
        const std::vector<uint8_t> * saved;
        int64_t n_pos;
        std::string message;
    };
    const row rows[] = {
        {"F32 caches", &f32, 3,
         "yue2_nar_context: cannot load the backbone state, the backbone context must use an F16 KV cache\n"},
        {"four positions asked of three", &f16, 4, "yue2_nar_context: the backbone state does not hold 4 positions\n"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        mtmd_gen_audio_params p;
        p.n_codes = 2;
        p.state = r.saved->data();
        p.state_size = r.saved->size();
        p.n_pos = r.n_pos;
        mtmd_gen_audio_output out;
        mtmd_log_lines log;
        EXPECT_EQ(mtmd_gen_audio_process(env.ctx.get(), st.get(), &p, &out), 1);
        EXPECT_TRUE(log.has(r.message, NABLA_LOG_LEVEL_ERROR)) << (log.lines.empty() ? "" : log.lines.back());
        EXPECT_EQ(env.n_in, 0);
    }
}

TEST(GenDispatch, Yue2TimeEmbeddingIsThePlainTwoLayerModelOfTheClampedTime) {
    std::unique_ptr<mtmd_context> ctx = yue2_context();
    const mtmd_model & m = *ctx->model_gen;
    const size_t H = (size_t) k_lm_width;
    for (const double t : {0.0, 1.0, 0.3, 0.999}) {
        SCOPED_TRACE(t);
        // The time passes through a logit limited to [-20, 20] and back through a sigmoid. In
        // between it returns unchanged, 0.3 giving 0.3; at the ends it becomes about 2e-9 and 1 -
        // 2e-9, which avoids the logarithm of 0 and the division by 0.
        const double logit = t <= 0.0 ? -20.0 : t >= 1.0 ? 20.0 : std::log(t / (1.0 - t));
        const double s = 1.0 / (1.0 + std::exp(-std::max(-20.0, std::min(20.0, logit))));
        vecd f(256), h(H);
        // 128 frequencies falling from 1 towards 1/10000, with the cosines in the first half and
        // the sines in the second.
        for (int i = 0; i < 128; ++i) {
            const double a = s * std::exp(-i * std::log(10000.0) / 128.0);
            f[(size_t) i] = std::cos(a);
            f[128 + (size_t) i] = std::sin(a);
        }
        for (size_t r = 0; r < H; ++r) {
            double acc = m.yue2_nar_time_0_b[r];
            for (size_t k = 0; k < 256; ++k) {
                acc += m.yue2_nar_time_0_w[r * 256 + k] * f[k];
            }
            // The activation x * sigmoid(x), written as a single division.
            h[r] = acc / (1.0 + std::exp(-acc));
        }
        const std::vector<float> got = yue2_time_embedding(m, t);
        ASSERT_EQ(got.size(), H);
        for (size_t r = 0; r < H; ++r) {
            double acc = m.yue2_nar_time_2_b[r];
            for (size_t k = 0; k < H; ++k) {
                acc += m.yue2_nar_time_2_w[r * H + k] * h[k];
            }
            ASSERT_TRUE(std::isfinite(got[r]));
            EXPECT_NEAR(got[r], acc, 1e-5) << r;
        }
    }
}

//
// minimax_music3: segment flows with their carry-over
//

constexpr int64_t k_music3_cond = 8;   // condition values per frame, the model's width too
constexpr int64_t k_music3_flow_in = 256 + k_music3_cond;

// Stand-ins of the condition (the rows as they are), flow (velocity = the conditioned half's
// latents + t) and vocoder (the latents as samples) graphs; the flow steps are counted.
struct music3_env {
    music3_env() :
        builds(PROJECTOR_TYPE_MINIMAX_MUSIC3_GEN,
               [this](mtmd_graph & g, const mtmd_graph_args & a) {
                   nabla_context * c0 = g.ctx0;
                   nabla_tensor * out = nullptr;
                   if (a.gen_process == MTMD_SUBCTX_GEN_PROCESS_FRAME_INDEX) {
                       nabla_tensor * in = graph_input(g, "inp_feats", NABLA_TYPE_F32, k_music3_cond, a.n_frames);
                       nabla_tensor * idx = graph_input(g, "inp_idx", NABLA_TYPE_I32, a.n_frames_converted);
                       out = nabla_add(c0, in, read_nothing_of(g, idx));
                       nabla_set_name(out, "out_feats");
                   } else if (a.gen_process == MTMD_SUBCTX_GEN_PROCESS_FLOW_T) {
                       // Counted before the failure below, so a flow that is made to fail still
                       // counts as one step.
                       ++n_flow;
                       if (fail_flow) {
                           throw std::runtime_error("the flow is made to fail");
                       }
                       nabla_tensor * in =
                           graph_input(g, "inp_feats", NABLA_TYPE_F32, k_music3_flow_in, 2 * (int64_t) a.n_frames);
                       nabla_tensor * t = graph_input(g, "inp_t", NABLA_TYPE_F32, 1);
                       nabla_tensor * lat = nabla_cont(c0, nabla_view_2d(c0, in, 128, a.n_frames, in->nb[1], 0));
                       out = nabla_add(c0, lat, t);
                       nabla_set_name(out, "out_feats");
                   } else {
                       if (fail_vocoder) {
                           throw std::runtime_error("the vocoder is made to fail");
                       }
                       nabla_tensor * in = graph_input(g, "inp_feats", NABLA_TYPE_F32, 128, a.n_frames);
                       // Scaling by 1 changes nothing but makes a new tensor, so that the output
                       // name does not replace the name of the input.
                       out = nabla_scale(c0, in, 1.0f);
                       nabla_set_name(out, "out_audio");
                   }
                   nabla_set_output(out);
                   return out;
               }),
        ctx(context_of(PROJECTOR_TYPE_MINIMAX_MUSIC3_GEN, [](gen_graph_model & m) {
            m.model.hparams.n_embd = (int32_t) k_music3_cond;
            m.add("a.gen.cond.proj.weight", {1, 1, k_music3_cond}, std::vector<float>(k_music3_cond, 0.0f));
            m.add("a.gen.flow.pre.weight", {k_music3_flow_in, 1}, std::vector<float>(k_music3_flow_in, 0.0f));
        })) {}

    int n_flow = 0;
    bool fail_flow = false;
    bool fail_vocoder = false;
    build_counter builds;
    std::unique_ptr<mtmd_context> ctx;
};

std::vector<float> music3_segment(music3_env & env, mtmd_gen_state * st, const std::vector<float> & cond,
                                  int32_t flow_steps) {
    mtmd_gen_audio_params p;
    p.mode = MTMD_GEN_AUDIO_MODE_WAV;
    p.feats = cond.data();
    p.n_feats = cond.size();
    p.flow_steps = flow_steps;
    mtmd_gen_audio_output out;
    if (mtmd_gen_audio_process(env.ctx.get(), st, &p, &out) != 0) {
        ADD_FAILURE() << "the segment failed";
        return {};
    }
    return std::vector<float>(out.samples, out.samples + out.n_samples);
}

// The frames [from, F) of a segment: fresh normals then Euler steps of v = x + t over t_k = k / S.
vecd music3_free_frames(std::mt19937 & rng, int64_t F, int64_t from, int32_t S) {
    mtmd_gen_normal normal(0.0f, 1.0f);
    vecd x((size_t) (F * 128));
    // Draws for all F frames even when only those from `from` on are wanted. The tested code does
    // the same for frames it then takes from the carry-over, and the generators would otherwise
    // drift apart.
    for (double & v : x) {
        v = normal(rng);
    }
    for (int32_t k = 0; k < S; ++k) {
        const double t = (double) (float) ((float) k / (float) S);
        // The times are computed in float, as in the tested code, but the last one is exactly 1,
        // so the steps cover the whole way from 0 to 1.
        const double t1 = k + 1 == S ? 1.0 : (double) (float) ((float) (k + 1) / (float) S);
        for (double & v : x) {
            v += (t1 - t) * (v + t);
        }
    }
    return vecd(x.begin() + (std::ptrdiff_t)(from * 128), x.end());
}

TEST(GenDispatch, Music3FirstSegmentIsPureNoiseAndOneStepRunsFromZeroToOne) {
    music3_env env;
    state_ptr st(mtmd_gen_state_init(env.ctx.get(), 21));
    ASSERT_NE(st, nullptr);
    const std::vector<float> cond = seeded(150 * k_music3_cond, 91, -1.0f, 1.0f);
    const std::vector<float> got = music3_segment(env, st.get(), cond, 1);
    // one step from t = 0 with v = x: the draws doubled
    std::mt19937 rng(21);
    mtmd_gen_normal normal(0.0f, 1.0f);
    ASSERT_EQ(got.size(), 150u * 128u);
    for (size_t i = 0; i < got.size(); ++i) {
        // Exact equality is possible here because doubling a float loses nothing.
        ASSERT_EQ(got[i], 2.0f * normal(rng)) << i;
    }
    EXPECT_EQ(env.n_flow, 1);
    // 150 frames keep nothing for the next segment
    EXPECT_TRUE(st->keep_latents.empty());
    EXPECT_TRUE(st->keep_cond.empty());
}

TEST(GenDispatch, Music3KeepsTheOverlapAndTheNextSegmentStartsFromIt) {
    music3_env env;
    state_ptr st(mtmd_gen_state_init(env.ctx.get(), 22));
    ASSERT_NE(st, nullptr);
    const std::vector<float> cond1 = seeded(400 * k_music3_cond, 92, -1.0f, 1.0f);
    const std::vector<float> seg1 = music3_segment(env, st.get(), cond1, 2);
    ASSERT_EQ(seg1.size(), 400u * 128u);
    // 400 frames keep frames 56 to 227
    const std::vector<float> kept(seg1.begin() + 56 * 128, seg1.begin() + 228 * 128);
    EXPECT_EQ(st->keep_latents, kept);
    EXPECT_EQ(st->keep_cond,
              std::vector<float>(cond1.begin() + 56 * k_music3_cond, cond1.begin() + 228 * k_music3_cond));

    const std::vector<float> cond2 = seeded(200 * k_music3_cond, 93, -1.0f, 1.0f);
    const std::vector<float> seg2 = music3_segment(env, st.get(), cond2, 3);
    ASSERT_EQ(seg2.size(), 200u * 128u);
    // the first 172 frames are the kept ones exactly, the rest flowed from fresh noise
    EXPECT_EQ(std::vector<float>(seg2.begin(), seg2.begin() + 172 * 128), kept);
    std::mt19937 rng(22);
    // Called only to move the generator past the 400 * 128 normals of the first segment; its
    // result is dropped.
    music3_free_frames(rng, 400, 0, 2);
    // The 172 kept frames leave 200 - 172 = 28 new ones. Their noise starts only after that of the
    // kept frames, which is drawn as well.
    const vecd want = music3_free_frames(rng, 200, 172, 3);
    ASSERT_EQ(want.size(), 28u * 128u);
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_NEAR(seg2[172 * 128 + i], want[i], 1e-5) << i;
    }
    // Two steps for the first segment and three for the second.
    EXPECT_EQ(env.n_flow, 5);
    EXPECT_EQ(st->keep_latents.size(), 28u * 128u);   // 200 frames keep [0, 28)

    mtmd_gen_state_reset(st.get());
    EXPECT_TRUE(st->keep_latents.empty());
    EXPECT_TRUE(st->keep_cond.empty());
}

TEST(GenDispatch, Music3KeepsItsCarryOverThroughAFailedFlowButNotAFailedVocoder) {
    music3_env env;
    state_ptr st(mtmd_gen_state_init(env.ctx.get(), 23));
    ASSERT_NE(st, nullptr);
    const std::vector<float> seg1 = music3_segment(env, st.get(), seeded(400 * k_music3_cond, 94, -1.0f, 1.0f), 2);
    ASSERT_FALSE(seg1.empty());
    const std::vector<float> kept = st->keep_latents;
    const std::vector<float> cond = seeded(350 * k_music3_cond, 95, -1.0f, 1.0f);
    mtmd_gen_audio_params p;
    p.mode = MTMD_GEN_AUDIO_MODE_WAV;
    p.feats = cond.data();
    p.n_feats = cond.size();
    p.flow_steps = 2;
    mtmd_gen_audio_output out;
    {
        env.fail_flow = true;
        mtmd_log_lines log;
        EXPECT_EQ(mtmd_gen_audio_process(env.ctx.get(), st.get(), &p, &out), 1);
        EXPECT_TRUE(log.has("mtmd_gen_wav_music3: encode failed (flow step 0)\n", NABLA_LOG_LEVEL_ERROR));
        // The failed flow must leave the carry-over alone, so that the same segment can be asked
        // for again with the same beginning.
        EXPECT_EQ(st->keep_latents, kept);
        env.fail_flow = false;
    }
    {
        env.fail_vocoder = true;
        mtmd_log_lines log;
        EXPECT_EQ(mtmd_gen_audio_process(env.ctx.get(), st.get(), &p, &out), 1);
        EXPECT_TRUE(log.has("mtmd_gen_wav_music3: encode failed (vocoder)\n", NABLA_LOG_LEVEL_ERROR));
        // 350 frames keep [6, 178), whose first frames came from the kept ones
        ASSERT_EQ(st->keep_latents.size(), 172u * 128u);
        // The segment's first 172 frames are the old carry-over. The new one starts at frame 6, so
        // its first 172 - 6 = 166 frames are frames 6 to 171 of the old one.
        EXPECT_EQ(std::vector<float>(st->keep_latents.begin(), st->keep_latents.begin() + 166 * 128),
                  std::vector<float>(kept.begin() + 6 * 128, kept.end()));
        env.fail_vocoder = false;
    }
}

}   // namespace
