// The yue2 pipeline over the tiny yue2 backbone with the recording stand-in for the generation
// process: the two-phase sampler against a float64 model of it written out here (penalties, end
// tokens, greedy ties, the nucleus floor of a short tail), the prompt and guidance rules against a
// reference song that model draws from the conditional and guidance prompts decoded in contexts of
// their own, and the flow and tile schedule of a whole and of a streamed song over scripted frames
// and samples.
#include "speech-owners.h"
#include "fake-gen-audio.h"
#include "speech/pipelines/mtmd-helper-gen-pipeline.h"
#include "speech/pipelines/mtmd-helper-gen-yue2.h"
#include "mtmd-helper-gen.h"
#include "mtmd-log-lines.h"
#include "yue2-fixtures.h"
#include "speech-drive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Hidden rows are copied as W floats from a bare pointer in steps and reference_sequence::feed, so
// W must match the width the backbone was built with.
constexpr size_t W = 8;   // the backbone's width
constexpr tarn_token N_VOCAB = (tarn_token) YUE2_FIXTURE_VOCAB;

// Built at the first call and shared by the tests of this file. Each test makes contexts of its
// own from it, so no sequence state passes between them.
const yue2_backbone & backbone() {
    static const yue2_backbone b;
    return b;
}

// Prompts of the template: the head "ab" before the newline, the tail from "<abc>" on.
const std::string k_long_tail = "<|endoftext|>ab\ncd<abc>ef<|music_start|>";
// One letter between <abc> and <|music_start|> where the long one has two. That single token
// decides the tail rules: the default guidance scale, the guidance prompt and the number of codec
// candidates kept through the nucleus.
const std::string k_short_tail = "<|endoftext|>ab\ncd<abc>e<|music_start|>";

// Newline is the one character here without a letter id. It maps to 29, the token at which the
// pipeline splits off the head of the prompt.
std::vector<tarn_token> letters(const std::string & s) {
    std::vector<tarn_token> t;
    for (const char c : s) {
        t.push_back(c == '\n' ? 29 : yue2_letter_id(c));
    }
    return t;
}

// The long-tail prompt's tokens.
std::vector<tarn_token> long_tail_tokens() {
    // Ten tokens in all: the start token, five for "ab\ncd", the tail token, two letters and the
    // codec start. Position checks below build on this, such as 10 + 100 + 1 = 111 for a song of
    // 100 codes.
    std::vector<tarn_token> t = {YUE2_TOKEN_BOS};
    for (const tarn_token x : letters("ab\ncd")) {
        t.push_back(x);
    }
    t.push_back(YUE2_TOKEN_TAIL);
    for (const tarn_token x : letters("ef")) {
        t.push_back(x);
    }
    t.push_back(YUE2_TOKEN_CODEC_START);
    return t;
}

//
// the sampler, written out in double precision
//

tarn_token reference_sample(const std::vector<float> & logits, const yue2_sampler_settings & s, bool codec,
                            bool short_tail, const std::vector<tarn_token> & hist, std::mt19937 & rng) {
    std::vector<std::pair<double, tarn_token>> c;   // (value, id)
    // Only the last penalty_window tokens count towards the penalty. A shorter history is counted
    // from its start, and the test avoids an unsigned wrap in the subtraction.
    const size_t from = hist.size() > (size_t) s.penalty_window ? hist.size() - (size_t) s.penalty_window : 0;
    const auto penalised = [&](tarn_token id) {
        int n = 0;
        for (size_t i = from; i < hist.size(); ++i) {
            n += hist[i] == id ? 1 : 0;
        }
        const double v = logits[(size_t) id];
        // The factor grows with each repeat. Dividing values from zero up and multiplying negative
        // ones moves both down for a base above 1: with base 1.2 and two repeats the factor is
        // 1.44, so 3.0 becomes about 2.08 and -1.0 becomes -1.44.
        const double f = std::pow((double) s.penalty_base, n);
        return v >= 0.0 ? v / f : v * f;
    };
    // The id ranges are written as plain numbers, not taken from the pipeline's constants, so a
    // changed constant there shows up as a mismatch. The codec range holds 184620 - 151853 + 1 =
    // 32768 codes.
    const tarn_token lo = codec ? 151853 : 0;
    const tarn_token hi = codec ? 184620 : 151642;
    for (tarn_token id = lo; id <= hi; ++id) {
        c.emplace_back(penalised(id), id);
    }
    // The end token becomes a candidate once the phase has min_length tokens, and is penalised
    // like the others. It is appended out of id order, which does no harm because both selections
    // below order by value and id themselves.
    if ((int32_t) hist.size() >= s.min_length) {
        const tarn_token end = codec ? 151852 : 151848;
        c.emplace_back(penalised(end), end);
    }
    // A temperature of zero or below means greedy. This path returns before the generator is
    // touched, so a greedy pick uses up no random numbers.
    if (s.temperature <= 0.0f) {
        // the largest value, the larger id among equals
        return std::max_element(c.begin(), c.end())->second;
    }
    // Equal values put the smaller id first here, the opposite of the greedy path. The order
    // matters at the top k cut and in the walk at the end, where it decides which of two tied ids
    // is kept or drawn.
    std::sort(c.begin(), c.end(), [](const std::pair<double, tarn_token> & a, const std::pair<double, tarn_token> & b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    // At least one candidate stays even for a top_k of zero or less, and never more than exist. A
    // top_k of 200000 in the text phase with 5 tokens of history gives k = 151643, the whole range
    // without the end token.
    const size_t k = std::min((size_t) std::max(1, s.top_k), c.size());
    std::vector<double> w(k);
    double total = 0.0;
    for (size_t j = 0; j < k; ++j) {
        // Taking the difference to the best value makes the largest weight exactly 1, so the
        // exponential cannot overflow at a small temperature.
        w[j] = std::exp((c[j].first - c[0].first) / (double) s.temperature);
        total += w[j];
    }
    std::vector<double> kept = w;
    double run = 0.0;
    for (size_t j = 0; j < k; ++j) {
        // run is the weight in front of candidate j, without its own, so the candidate that
        // crosses top_p is still kept and the ones after it go. The first candidate is exempt, and
        // the first three in the codec phase of a short tail, however much weight lies before
        // them.
        if (j >= (codec && short_tail ? 3u : 1u) && run > (double) s.top_p * total) {
            kept[j] = 0.0;
        }
        run += w[j];
    }
    double sum = 0.0;
    for (const double x : kept) {
        sum += x;
    }
    // Two 32-bit draws make one 53-bit fraction: b gives the upper 32 bits (times 2^21), a the
    // lower 21 (its top bits, after division by 2^11), and 2^53 scales the result into [0, 1). The
    // order a, then b, is part of the contract; swapping them changes the drawn tokens.
    const double a = (double) rng();
    const double b = (double) rng();
    // Scaling by the sum of the kept weights renormalises after the nucleus cut, so the dropped
    // candidates need not be removed from the list.
    double r = sum * (b * 2097152.0 + std::floor(a / 2048.0)) / 9007199254740992.0;
    for (size_t j = 0; j < k; ++j) {
        r -= kept[j];
        // The second condition keeps a dropped candidate from being chosen when r is already zero,
        // as with a fraction of exactly 0.
        if (r <= 0.0 && kept[j] > 0.0) {
            return c[j].second;
        }
    }
    // Reached only if rounding leaves r slightly above zero after the last candidate; the best one
    // then stands in.
    return c[0].second;
}

// Independent values in the range -scale to scale, the same for the same seed. A small scale gives
// a flat distribution with many live candidates, a large one a few dominant ones.
std::vector<float> random_logits(uint32_t seed, float scale) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> l((size_t) N_VOCAB);
    for (float & x : l) {
        x = u(rng);
    }
    return l;
}

// Settings of a row: the phase's defaults with some fields changed.
struct sampler_row {
    const char * what;
    bool codec;
    bool short_tail;
    float temperature;
    float top_p;
    int32_t top_k;
    float scale;       // of the logits
    size_t n_hist;     // tokens of the phase so far, drawn from the best few
    float end_logit;   // the end token's value (NaN: as drawn)
};

}   // namespace

// Both samplers get the same logits, the same history and generators with the same seed. Over
// eight draws they stay in step only if each draw takes the same amount of random numbers, so a
// surplus or missing draw also shows up as a wrong token later.
TEST(Yue2Sampler, DrawsAsTheReferenceDoes) {
    const float drawn = std::nanf("");
    const sampler_row rows[] = {
        {"text defaults", false, false, 0.7f, 0.9f, 30, 3.0f, 10, drawn},
        {"codec defaults", true, false, 1.0f, 0.95f, 100, 3.0f, 20, drawn},
        {"codec of a short tail", true, true, 1.0f, 0.95f, 100, 8.0f, 20, drawn},
        {"codec with a long history in the penalty window", true, false, 1.0f, 0.95f, 100, 2.0f, 120, drawn},
        {"codec end token reachable", true, false, 0.8f, 0.5f, 10, 1.0f, 200, 1.5f},
        {"text end token reachable", false, false, 0.7f, 0.9f, 30, 1.0f, 32, 1.2f},
        {"top k of one", true, false, 1.0f, 0.95f, 1, 3.0f, 5, drawn},
        {"top k larger than the phase", false, false, 1.5f, 1.0f, 200000, 1.0f, 5, drawn},
        {"greedy text", false, false, 0.0f, 0.9f, 30, 3.0f, 40, drawn},
        {"greedy codec", true, false, -1.0f, 0.95f, 100, 3.0f, 40, drawn},
    };
    uint32_t seed = 1;
    for (const sampler_row & r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<float> logits = random_logits(seed++, r.scale);
        if (!std::isnan(r.end_logit)) {
            // Overwritten after the random fill, so the end token competes with the best ordinary
            // ids: 1.5 lies above the row's range of -1 to 1. The history of these rows is long
            // enough to make it a candidate.
            logits[(size_t) (r.codec ? YUE2_TOKEN_CODEC_END : YUE2_TOKEN_TEXT_END)] = r.end_logit;
        }
        yue2_sampler_settings s = r.codec ? yue2_codec_sampler_defaults : yue2_text_sampler_defaults;
        s.temperature = r.temperature;
        s.top_p = r.top_p;
        s.top_k = r.top_k;
        // a history of the currently best ids, so the penalty moves the choices
        std::vector<tarn_token> hist;
        const tarn_token lo = r.codec ? YUE2_TOKEN_CODE0 : 0;
        const tarn_token hi = r.codec ? YUE2_TOKEN_LAST_CODE : YUE2_TOKEN_BOS - 1;
        std::vector<tarn_token> best;
        for (tarn_token id = lo; id <= hi; ++id) {
            best.push_back(id);
        }
        // Only the first eight places need to be in order, as the history is drawn from those
        // alone.
        std::partial_sort(best.begin(), best.begin() + 8, best.end(),
                          [&](tarn_token a, tarn_token b) { return logits[(size_t) a] > logits[(size_t) b]; });
        for (size_t i = 0; i < r.n_hist; ++i) {
            // 7 and 8 share no factor, so the index runs 0, 7, 6, 5, 4, 3, 2, 1 and starts over. A
            // history of 10 holds each of the eight best ids once and the first two of the walk
            // twice, which gives them different penalties.
            hist.push_back(best[(i * 7) % 8]);
        }
        // Two generators in the same state, one for each sampler. Sharing one would hand the
        // reference other numbers than the pipeline got.
        std::mt19937 a(seed * 31);
        std::mt19937 b(seed * 31);
        std::set<tarn_token> seen;
        for (int i = 0; i < 8; ++i) {
            const tarn_token got = yue2_sample(logits.data(), s, r.codec, r.short_tail, hist, a);
            ASSERT_EQ(got, reference_sample(logits, s, r.codec, r.short_tail, hist, b)) << "draw " << i;
            seen.insert(got);
            // The drawn token joins the history of both samplers, so the next draw sees its
            // penalty and a window moved on by one.
            hist.push_back(got);
        }
        // Guards against a comparison that holds trivially because one candidate always wins.
        // Greedy rows and the top k of one are left out, since they need not vary.
        if (r.temperature > 0.0f && r.top_k > 1) {
            EXPECT_GT(seen.size(), 1u);
        }
    }
}

// The rows sit on either side of the minimum of each phase: 31 and 32 tokens for text, 199 and 200
// for codes. The length of the phase's history decides, so a short history must block the end
// token however large its value.
TEST(Yue2Sampler, EndTokensAreUnreachableBeforeThePhaseMinimum) {
    struct row {
        const char * what;
        bool codec;
        size_t n_hist;
        bool reachable;
    };
    const row rows[] = {
        {"31 text tokens", false, 31, false},      {"32 text tokens", false, 32, true},
        {"199 codes", true, 199, false},           {"200 codes", true, 200, true},
        {"no token of the phase", true, 0, false},
    };
    for (const row & r : rows) {
        for (const float temperature : {0.0f, 1.0f}) {
            SCOPED_TRACE(testing::Message() << r.what << ", temperature " << temperature);
            std::vector<float> logits = random_logits(5, 1.0f);
            const tarn_token end = r.codec ? YUE2_TOKEN_CODEC_END : YUE2_TOKEN_TEXT_END;
            // Far above the other values, which reach at most 1. Once the end token is allowed,
            // another id has a weight of about e^-49 against it at temperature 1, so every draw
            // must be the end token and not just some.
            logits[(size_t) end] = 50.0f;
            yue2_sampler_settings s = r.codec ? yue2_codec_sampler_defaults : yue2_text_sampler_defaults;
            s.temperature = temperature;
            // a history of one repeated id, which the end token is not
            const std::vector<tarn_token> hist(r.n_hist, r.codec ? YUE2_TOKEN_CODE0 + 5 : 7);
            std::mt19937 rng(9);
            for (int i = 0; i < 8; ++i) {
                const tarn_token t = yue2_sample(logits.data(), s, r.codec, false, hist, rng);
                EXPECT_EQ(t == end, r.reachable) << t;
                if (!r.reachable) {
                    // A blocked end token must not be replaced by a token from outside the phase
                    // either: codes stay within the code range, text below the start token.
                    EXPECT_TRUE(r.codec ? t >= YUE2_TOKEN_CODE0 && t <= YUE2_TOKEN_LAST_CODE : t < YUE2_TOKEN_BOS) << t;
                }
            }
        }
    }
}

// The tied ids are listed in ascending order and the expected result is the last of them, so a new
// row must keep that order.
TEST(Yue2Sampler, GreedyTiesPickTheLargerId) {
    struct row {
        const char * what;
        bool codec;
        std::vector<tarn_token> tied;
    };
    const row rows[] = {
        {"two codes", true, {YUE2_TOKEN_CODE0 + 10, YUE2_TOKEN_CODE0 + 3000}},
        {"three codes, the last code among them", true, {YUE2_TOKEN_CODE0, YUE2_TOKEN_CODE0 + 7, YUE2_TOKEN_LAST_CODE}},
        {"two letters", false, {3, 20}},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        // The other ids lie at one common lower value, so only the listed ones compete. The
        // history is empty, so no penalty breaks the tie.
        std::vector<float> logits((size_t) N_VOCAB, -1.0f);
        for (const tarn_token t : r.tied) {
            logits[(size_t) t] = 4.0f;
        }
        yue2_sampler_settings s = r.codec ? yue2_codec_sampler_defaults : yue2_text_sampler_defaults;
        s.temperature = 0.0f;
        std::mt19937 rng(1);
        EXPECT_EQ(yue2_sample(logits.data(), s, r.codec, false, {}, rng), r.tied.back());
    }
}

TEST(Yue2Sampler, AShortTailKeepsThreeCodecCandidatesThroughTheNucleus) {
    // one code far ahead: 0.95 of the mass lies on it alone, two more trail it equally
    std::vector<float> logits((size_t) N_VOCAB, -50.0f);
    // At temperature 1 the weights are 1, 0.018, 0.018 and 0.007, about 1.043 in all. With top_p
    // 0.95 the limit is 0.991, which the first weight alone exceeds, so the others survive only
    // through the floor of three.
    const tarn_token top = YUE2_TOKEN_CODE0 + 100, second = YUE2_TOKEN_CODE0 + 200, third = YUE2_TOKEN_CODE0 + 300;
    logits[(size_t) top] = 10.0f;
    logits[(size_t) second] = 6.0f;
    logits[(size_t) third] = 6.0f;
    logits[(size_t) (YUE2_TOKEN_CODE0 + 400)] = 5.0f;   // fourth: cut even for a short tail
    struct row {
        const char * what;
        bool codec;
        bool short_tail;
        std::set<tarn_token> drawn;
    };
    const row rows[] = {
        {"codec of a short tail", true, true, {top, second, third}},
        {"codec of a longer tail", true, false, {top}},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        std::mt19937 rng(3);
        std::set<tarn_token> seen;
        // The second and third candidates have a chance of about 1.8 percent each, so some seven
        // hits each are expected in 400 draws. The fixed seed makes the outcome repeatable.
        for (int i = 0; i < 400; ++i) {
            seen.insert(yue2_sample(logits.data(), yue2_codec_sampler_defaults, r.codec, r.short_tail, {}, rng));
        }
        // Equality of the sets checks both directions: the trailing two must turn up, and the
        // fourth must not.
        EXPECT_EQ(seen, r.drawn);
    }
    // the text phase keeps its one candidate also for a short tail
    std::vector<float> text((size_t) N_VOCAB, -50.0f);
    // At temperature 0.7 a gap of 3 gives a weight of about 0.014 each for the two followers. The
    // best alone is above 0.9 of the total, so without a floor of three it is the only one left.
    text[5] = 10.0f;
    text[6] = 7.0f;
    text[7] = 7.0f;
    std::mt19937 rng(4);
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(yue2_sample(text.data(), yue2_text_sampler_defaults, false, true, {}, rng), 5);
    }
}

namespace {

// The stand-in of the generation process for family 8 at 48 kHz in stereo. A flow call gives
// frame g (counted over the request) the value g in its first latent, zeros elsewhere; a render
// call gives sample t of channel ch, in a tile whose first frame is g0, the value
// 4 (g0 + t / 1920) + ch + (t % 1920) / 2048, exact in float.
struct yue2_services {
    yue2_services() {
        fake.info = {MTMD_GEN_AUDIO_FAMILY_YUE2, 48000, 2, 0, "", 0};
        // The lambda holds this object's address and the output points into its buffers, so the
        // object must stay where it is while the helper is in use. A later call of the same mode
        // overwrites the earlier result.
        fake.answer = [this](const fake_gen_audio::call & c, mtmd_gen_audio_output & out) {
            if (c.mode == MTMD_GEN_AUDIO_MODE_CODES) {
                frames.assign((size_t) c.n_codes * YUE2_LATENT, 0.0f);
                for (int32_t i = 0; i < c.n_codes; ++i) {
                    // The counter runs on across flow calls, so a frame's value is its index in
                    // the song, not in its window.
                    frames[(size_t) i * YUE2_LATENT] = (float) (n_frames++);
                }
                out.feats = frames.data();
                out.n_feats = frames.size();
                return;
            }
            // A render call carries no frame index. The number of frames follows from the latents
            // handed in, and their position from the value the flow left in the first latent.
            const size_t n = c.feats.size() / YUE2_LATENT;
            tile.assign(n * YUE2_HOP * 2, 0.0f);
            for (size_t t = 0; t < n * YUE2_HOP; ++t) {
                for (size_t ch = 0; ch < 2; ++ch) {
                    // Each sample takes its value from the frame it belongs to, so a swapped,
                    // shifted or wrongly trimmed tile changes the waveform. Frame 3, sample 100,
                    // channel 1 gives 12 + 1 + 100 / 2048 = 13.048828125.
                    tile[2 * t + ch] = sample_value(c.feats[(t / YUE2_HOP) * YUE2_LATENT], t % YUE2_HOP, ch);
                }
            }
            out.samples = tile.data();
            out.n_samples = tile.size();
        };
    }

    static float sample_value(double frame, size_t t, size_t ch) {
        // Frames lie 4 apart, channels 1 apart, and t / 2048 stays below 1, so no two samples
        // share a value. Up to frame 749 the sum is below 4096 with 11 binary places, 23 bits in
        // all, which a float holds exactly.
        return (float) (4.0 * frame + (double) ch + (double) t / 2048.0);
    }

    // The pointers refer to the recorded entries themselves, in call order. The tests ask again
    // after further calls instead of reusing an older list.
    std::vector<const fake_gen_audio::call *> calls_of(int32_t mode) const {
        std::vector<const fake_gen_audio::call *> r;
        for (const fake_gen_audio::call & c : fake.calls) {
            if (c.mode == mode) {
                r.push_back(&c);
            }
        }
        return r;
    }

    fake_gen_audio fake;
    std::vector<float> frames;
    std::vector<float> tile;
    // Frames flowed so far by this object. It is not reset between requests, so each request under
    // test needs a fresh yue2_services.
    int64_t n_frames = 0;
};

// The whole song of frames 0 .. n - 1 as the stand-ins make it, the last 64 samples dropped.
std::vector<float> expected_song(size_t n) {
    std::vector<float> s;
    for (size_t g = 0; g < n; ++g) {
        for (size_t t = 0; t < YUE2_HOP; ++t) {
            for (size_t ch = 0; ch < 2; ++ch) {
                s.push_back(yue2_services::sample_value((double) g, t, ch));
            }
        }
    }
    // The samples are interleaved, so 64 per channel are 128 floats. This needs at least one
    // frame, or the size would wrap. For 100 frames 2 * (192000 - 64) = 383872 floats remain.
    s.resize(s.size() - 2 * 64);
    return s;
}

// The parameters only point at the text, so the string must outlive them up to the start call; a
// temporary must not be passed. The references read the seed back from here, and wav stays 0
// because take reads the output as bare floats.
mtmd_helper_gen_audio_params song_request(const std::string & text) {
    mtmd_helper_gen_audio_params p = mtmd_helper_gen_audio_params_default();
    p.text = text.data();
    p.text_len = text.size();
    p.seed = 11;
    p.wav = 0;
    return p;
}

// Float samples handed out now.
std::vector<float> take(mtmd_helper_gen_audio * h, int32_t * rate = nullptr) {
    int32_t r = 0;
    const void * data = nullptr;
    size_t n_bytes = 0;
    size_t n_samples = 0;
    EXPECT_EQ(mtmd_helper_gen_audio_get_output(h, &r, &data, &n_bytes, &n_samples), 0);
    if (rate != nullptr) {
        *rate = r;
    }
    // n_samples counts per channel, so the bytes are two channels of floats for each. Output that
    // is not stereo fails here.
    EXPECT_EQ(n_bytes, 2 * n_samples * sizeof(float));
    const float * f = static_cast<const float *>(data);
    // Copied out, so the result does not depend on how long the helper keeps its buffer. No output
    // yet, a null pointer, becomes an empty vector.
    return f != nullptr ? std::vector<float>(f, f + n_bytes / sizeof(float)) : std::vector<float>();
}

// n steps, each handing a next hidden state back and not ending; their hidden states.
std::vector<std::vector<float>> steps(mtmd_helper_gen_audio * h, int n) {
    std::vector<std::vector<float>> out;
    for (int i = 0; i < n; ++i) {
        const float * next = nullptr;
        // Starts as true so that a step which never writes the flag fails the check below.
        bool end = true;
        EXPECT_EQ(mtmd_helper_gen_audio_step(h, 0, nullptr, &next, &end), 0) << "step " << i;
        EXPECT_FALSE(end) << "step " << i;
        // Stops early instead of reading through null. The result is then shorter than n, which is
        // why callers compare its size.
        if (next == nullptr) {
            ADD_FAILURE() << "step " << i << " handed no hidden state back";
            break;
        }
        out.emplace_back(next, next + W);
    }
    return out;
}

}   // namespace

// 100 codes are fewer than the 750 of a flow window, so no window fills during the steps and the
// whole song goes through one flow call and one tile.
TEST(Yue2Pipeline, AHundredFrameSongIsFlowedOnceAndRenderedAsOneFinalTile) {
    yue2_services svc;
    arch_context_ptr ctx = backbone().context(1024, 1);
    ASSERT_TRUE(ctx);
    helper_ptr h(mtmd_helper_gen_audio_init(ctx.get(), nullptr));
    ASSERT_TRUE(h);
    EXPECT_EQ(mtmd_helper_gen_audio_max_frames(h.get()), 0);
    EXPECT_FALSE(mtmd_helper_gen_audio_needs_token(h.get()));
    mtmd_helper_gen_audio_params p = song_request(k_long_tail);
    p.flow_steps = 3;
    ASSERT_EQ(mtmd_helper_gen_audio_start(h.get(), &p), 0);
    ASSERT_EQ(decode_whole_prompt(h.get(), 8), 0);
    ASSERT_EQ(steps(h.get(), 100).size(), 100u);
    // The steps only draw codes. Without streaming, the flow and the tile run when the output is
    // asked for, so the take below is what triggers them.
    EXPECT_TRUE(svc.fake.calls.empty());
    int32_t rate = 0;
    const std::vector<float> song = take(h.get(), &rate);
    EXPECT_EQ(rate, 48000);

    // one window from the request's own sequence: the prompt, 100 codes and the end token
    const auto flows = svc.calls_of(MTMD_GEN_AUDIO_MODE_CODES);
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(flows[0]->n_codes, 100);
    EXPECT_EQ(flows[0]->n_pos, (int64_t) long_tail_tokens().size() + 100 + 1);
    EXPECT_GT(flows[0]->state_size, 0u);
    EXPECT_EQ(flows[0]->flow_steps, 3);
    // The end token really was decoded into the request's sequence: positions 0 to 110 for 10
    // prompt tokens, 100 codes and the end.
    EXPECT_EQ(tarn_memory_seq_pos_max(tarn_get_memory(ctx.get()), 0), (tarn_pos) flows[0]->n_pos - 1);
    // one tile of every frame, all of it kept but the song's last 64 samples per channel
    const auto tiles = svc.calls_of(MTMD_GEN_AUDIO_MODE_WAV);
    ASSERT_EQ(tiles.size(), 1u);
    EXPECT_EQ(tiles[0]->feats.size(), 100u * YUE2_LATENT);
    ASSERT_EQ(song.size(), 2u * (100 * 1920 - 64));
    EXPECT_EQ(song, expected_song(100));
    // finishing again renders nothing more
    EXPECT_EQ(mtmd_helper_gen_audio_finish(h.get()), 0);
    // Still one flow and one tile: the take already completed the song, and neither is repeated.
    EXPECT_EQ(svc.fake.calls.size(), 2u);
}

// Checks when work happens as well as what comes out: the flow must run at the step that fills the
// window, the tiles as soon as their right context exists, and the pieces must join to the same
// song as an unstreamed one.
TEST(Yue2Pipeline, StreamingRendersATileOnlyOnce16FramesBeyondItExist) {
    yue2_services svc;
    arch_context_ptr ctx = backbone().context(1024, 1);
    ASSERT_TRUE(ctx);
    helper_ptr h(mtmd_helper_gen_audio_init(ctx.get(), nullptr));
    ASSERT_TRUE(h);
    mtmd_helper_gen_audio_params p = song_request(k_long_tail);
    p.stream = true;
    ASSERT_EQ(mtmd_helper_gen_audio_start(h.get(), &p), 0);
    ASSERT_EQ(decode_whole_prompt(h.get(), 8), 0);
    // a window is 750 codes: nothing flows before the 750th
    ASSERT_EQ(steps(h.get(), 749).size(), 749u);
    EXPECT_TRUE(svc.fake.calls.empty());
    // With streaming, asking for output early just returns what is ready and does not finish the
    // song, unlike the request without streaming.
    EXPECT_TRUE(take(h.get()).empty());
    ASSERT_EQ(steps(h.get(), 1).size(), 1u);
    const auto flows = svc.calls_of(MTMD_GEN_AUDIO_MODE_CODES);
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(flows[0]->n_codes, 750);
    EXPECT_EQ(flows[0]->n_pos, (int64_t) long_tail_tokens().size() + 750 + 1);
    // tiles of 128 frames with 16 on each side; the sixth (640 .. 750) lacks its right context
    const auto tiles = svc.calls_of(MTMD_GEN_AUDIO_MODE_WAV);
    ASSERT_EQ(tiles.size(), 5u);
    for (size_t i = 0; i < tiles.size(); ++i) {
        SCOPED_TRACE(i);
        const size_t l = i == 0 ? 0 : 128 * i - 16;
        // Tile i runs from 128 i - 16 to 128 i + 144, the first without a left side: 0 to 144,
        // then 112 to 272, up to 496 to 656 for the fifth. A sixth would need frame 784, beyond
        // the 750 that exist.
        ASSERT_EQ(tiles[i]->feats.size(), (128 * i + 144 - l) * YUE2_LATENT);
        EXPECT_EQ(tiles[i]->feats[0], (float) l);
    }
    const std::vector<float> early = take(h.get());
    // Five tiles hand out only their 128 inner frames each, 640 in all. The context on both sides
    // is rendered but cut away, or neighbouring pieces would overlap.
    ASSERT_EQ(early.size(), 2u * 640 * 1920);
    std::vector<float> song = early;

    ASSERT_EQ(mtmd_helper_gen_audio_finish(h.get()), 0);
    const std::vector<float> rest = take(h.get());
    song.insert(song.end(), rest.begin(), rest.end());
    EXPECT_EQ(svc.calls_of(MTMD_GEN_AUDIO_MODE_CODES).size(), 1u);
    const auto all_tiles = svc.calls_of(MTMD_GEN_AUDIO_MODE_WAV);
    ASSERT_EQ(all_tiles.size(), 6u);
    // The last tile takes what is left: 16 frames of left context from 624 and the 110 new ones
    // from 640 to 750. There is no right context at the end of the song.
    EXPECT_EQ(all_tiles[5]->feats.size(), (750u - 624u) * YUE2_LATENT);
    EXPECT_EQ(all_tiles[5]->feats[0], 624.0f);
    EXPECT_EQ(song.size(), 2u * (750 * 1920 - 64));
    // A sample by sample match over the seams shows that the context was trimmed at the right
    // places and that the 64 samples were dropped only at the end.
    EXPECT_TRUE(song == expected_song(750));
}

namespace {

// One sequence of a context of its own: tokens fed in order, the last output's logits and
// hidden row kept.
struct reference_sequence {
    // 256 positions for one sequence bound the prompt and the steps of a reference together; the
    // longest here uses 10 + 16.
    arch_context_ptr ctx = backbone().context(256, 1);
    // The position of the next token. It moves on with each feed, so a sequence can be fed in
    // pieces.
    tarn_pos pos = 0;
    std::vector<float> logits;
    std::vector<float> hidden;

    // Returns nothing because the fatal checks inside need a void function. The results are left
    // in logits and hidden and replaced by the next feed.
    void feed(const std::vector<tarn_token> & tokens) {
        arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
        for (size_t i = 0; i < tokens.size(); ++i) {
            const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, tokens[i]);
            const tarn_pos p = pos + (tarn_pos) i;
            tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
            // Output is requested for the last token alone, so index -1 below means the token just
            // fed, however many were in the batch.
            tarn_batch_ext_set_output(b.get(), idx, i + 1 == tokens.size());
        }
        ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
        pos += (tarn_pos) tokens.size();
        const float * l = tarn_get_logits_ith(ctx.get(), -1);
        const float * h = tarn_get_embeddings_ith(ctx.get(), -1);
        ASSERT_TRUE(l != nullptr && h != nullptr);
        logits.assign(l, l + N_VOCAB);
        hidden.assign(h, h + W);
    }
};

// The codes drawn by the reference sampler with the codec phase's defaults from the prompt c,
// guided by the guidance prompt u at scale (1: none) as u + (c - u) scale, with rng seeded as the
// pipeline seeds its own; the hidden row after each code.
std::vector<std::vector<float>> reference_song(const std::vector<tarn_token> & c, const std::vector<tarn_token> & u,
                                               double scale, bool short_tail, int n_steps, uint32_t seed) {
    reference_sequence cond, uncond;
    cond.feed(c);
    // A scale of exactly 1 leaves the guidance prompt unused, so u may then be empty.
    if (scale != 1.0) {
        uncond.feed(u);
    }
    std::mt19937 rng(seed);
    std::vector<std::vector<float>> out;
    std::vector<tarn_token> hist;
    std::vector<float> g((size_t) N_VOCAB, 0.0f);
    for (int i = 0; i < n_steps; ++i) {
        // Only the codec end and the codes are combined. The other entries of g stay zero, which
        // is harmless because the codec phase of reference_sample never reads them.
        for (tarn_token id = YUE2_TOKEN_CODEC_END; id <= YUE2_TOKEN_LAST_CODE; ++id) {
            const double cv = cond.logits[(size_t) id];
            const double uv = scale != 1.0 ? uncond.logits[(size_t) id] : cv;
            // With c = 2, u = 1 and a scale of 2.5 the guided value is 1 + 1 * 2.5 = 3.5. Without
            // guidance uv equals cv and the value stays as it is.
            g[(size_t) id] = (float) (uv + (cv - uv) * scale);
        }
        // The history starts empty and holds codes only, so the prompt counts neither towards the
        // penalty nor towards the minimum length.
        const tarn_token t = reference_sample(g, yue2_codec_sampler_defaults, true, short_tail, hist, rng);
        hist.push_back(t);
        // Both sequences get the same code, chosen from the guided values. They differ in their
        // prompts alone, and the hidden row kept is that of the conditional one.
        cond.feed({t});
        if (scale != 1.0) {
            uncond.feed({t});
        }
        out.push_back(cond.hidden);
    }
    return out;
}

// A different number of rows is a mismatch, not a comparison of the common part. The tolerance is
// absolute per value, since the two sides were decoded in different contexts and batches.
bool same_rows(const std::vector<std::vector<float>> & a, const std::vector<std::vector<float>> & b, double tol) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        for (size_t k = 0; k < W; ++k) {
            if (std::fabs((double) a[i][k] - (double) b[i][k]) > tol) {
                return false;
            }
        }
    }
    return true;
}

// Takes head by value, so the caller's prompt stays as it was and can be extended again.
std::vector<tarn_token> with(std::vector<tarn_token> head, const std::vector<tarn_token> & more) {
    head.insert(head.end(), more.begin(), more.end());
    return head;
}

}   // namespace

TEST(Yue2Pipeline, GuidanceFollowsThePromptTail) {
    const std::vector<tarn_token> head = {YUE2_TOKEN_BOS, yue2_letter_id('a'), yue2_letter_id('b')};
    const std::vector<tarn_token> short_prompt =
        with(with(head, letters("\ncd")), {YUE2_TOKEN_TAIL, yue2_letter_id('e'), YUE2_TOKEN_CODEC_START});
    const std::vector<tarn_token> long_prompt = long_tail_tokens();
    const std::string warning = "mtmd_helper_gen_audio: no paired cfg sequence (n_seq_max = 1, seq_id = 0), cfg is "
                                "disabled\n";
    // cfg is what the request asks for, with 0 leaving the choice to the pipeline, and scale is
    // what must come of it: 0 becomes 1.01 for a short tail with a paired sequence and 1.0
    // otherwise.
    struct row {
        const char * what;
        std::string text;
        uint32_t n_seq;
        float cfg;      // the request's
        double scale;   // what the codes must follow
        bool short_tail;
        std::vector<tarn_token> cond;   // the prompt
        std::vector<tarn_token> uncond;
        std::string warning;
    };
    const row rows[] = {
        {"a short tail guides at 1.01 from the head and the codec start alone", k_short_tail, 2, 0.0f, 1.01, true,
         short_prompt, with(head, {YUE2_TOKEN_CODEC_START}), ""},
        {"a longer tail at the asked scale from the head and the whole tail", k_long_tail, 2, 2.5f, 2.5, false,
         long_prompt, with(head, {YUE2_TOKEN_TAIL, yue2_letter_id('e'), yue2_letter_id('f'), YUE2_TOKEN_CODEC_START}),
         ""},
        {"a longer tail is not guided by default", k_long_tail, 2, 0.0f, 1.0, false, long_prompt, {}, ""},
        {"a short tail without a paired sequence falls back with a warning",
         k_short_tail,
         1,
         0.0f,
         1.0,
         true,
         short_prompt,
         {},
         warning},
    };
    const int n_steps = 16;
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        yue2_services svc;
        arch_context_ptr ctx = backbone().context(1024 * r.n_seq, r.n_seq);
        ASSERT_TRUE(ctx);
        helper_ptr h(mtmd_helper_gen_audio_init(ctx.get(), nullptr));
        ASSERT_TRUE(h);
        mtmd_helper_gen_audio_params p = song_request(r.text);
        p.cfg_scale = r.cfg;
        mtmd_log_lines log;
        ASSERT_EQ(mtmd_helper_gen_audio_start(h.get(), &p), 0);
        // The same warning is looked for in each row, so this also checks that the rows which do
        // not expect it stay silent.
        EXPECT_EQ(log.has(warning, NABLA_LOG_LEVEL_WARN), !r.warning.empty());
        ASSERT_EQ(decode_whole_prompt(h.get(), 8), 0);
        const tarn_memory_t mem = tarn_get_memory(ctx.get());
        EXPECT_EQ(tarn_memory_seq_pos_max(mem, 0), (tarn_pos) r.cond.size() - 1);
        // The guidance prompt goes into sequence 1. In the unguided row its list is empty and the
        // expected maximum is -1, so the paired sequence must have been left untouched.
        if (r.n_seq == 2) {
            EXPECT_EQ(tarn_memory_seq_pos_max(mem, 1), (tarn_pos) r.uncond.size() - 1);
        }
        const std::vector<std::vector<float>> got = steps(h.get(), n_steps);

        const std::vector<std::vector<float>> want =
            reference_song(r.cond, r.uncond, r.scale, r.short_tail, n_steps, p.seed);
        // Hidden rows depend on the codes fed before them, so matching rows mean the same codes
        // were drawn from the same prompt.
        EXPECT_TRUE(same_rows(got, want, 1e-4));
        // Checks the test itself: if the guided and unguided references agreed, the match above
        // would say nothing about the scale, which is a real risk at 1.01.
        if (r.scale != 1.0) {
            // the codes tell the scale apart from no guidance
            EXPECT_FALSE(same_rows(want, reference_song(r.cond, {}, 1.0, r.short_tail, n_steps, p.seed), 1e-4));
            // Each code must also be decoded into the guidance sequence: 4 + 16 tokens end at
            // position 19 for the short tail, 7 + 16 at 22 for the longer one.
            EXPECT_EQ(tarn_memory_seq_pos_max(mem, 1), (tarn_pos) (r.uncond.size() + n_steps) - 1);
        }
    }
}

TEST(Yue2Pipeline, RequestsOutsideTheTemplateAreRefused) {
    const std::string tmpl = "mtmd_helper_gen_audio: yue2 expects the prompt of its tts template\n";
    const std::string ending = "mtmd_helper_gen_audio: yue2 prompt must end with <abc> or <|music_start|>\n";
    struct row {
        const char * what;
        std::string text;
        uint32_t n_seq;
        int32_t seq_id;
        float cfg;
        int32_t rc;
        std::string message;
    };
    // The rows about a missing newline and an empty head ask for no scale. They fail because their
    // one-letter tail turns guidance on by default, and the guidance prompt is built from the head
    // before the newline. With two sequences only sequence 0 has a partner, so an asked scale on
    // sequence 1 is refused too.
    const row rows[] = {
        {"the codec start without the tail token", "<|endoftext|>ab\ncd<|music_start|>", 2, 0, 0.0f, 1, ending},
        {"neither phase token at the end", "<|endoftext|>ab\ncd<abc>e", 2, 0, 0.0f, 1, ending},
        {"no end-of-text token first", "ab\ncd<abc>e<|music_start|>", 2, 0, 0.0f, 1, tmpl},
        {"one token", "<|endoftext|>", 2, 0, 0.0f, 1, tmpl},
        {"guidance without a newline", "<|endoftext|>abcd<abc>e<|music_start|>", 2, 0, 0.0f, 1, tmpl},
        {"guidance of an empty head", "<|endoftext|>\ncd<abc>e<|music_start|>", 2, 0, 0.0f, 1,
         "mtmd_helper_gen_audio: tokenization failed\n"},
        {"an asked scale without a paired sequence", k_long_tail, 1, 0, 2.0f, 1,
         "mtmd_helper_gen_audio: cfg_scale needs a paired sequence (n_seq_max = 1, seq_id = 0), reconvert the "
         "model\n"},
        {"an asked scale on the upper half's sequence", k_long_tail, 2, 1, 2.0f, 1,
         "mtmd_helper_gen_audio: cfg_scale needs a paired sequence (n_seq_max = 2, seq_id = 1), reconvert the "
         "model\n"},
        {"a sequence the context lacks", k_long_tail, 2, 2, 0.0f, 1,
         "mtmd_helper_gen_audio: cannot reset the sequence\n"},
        {"a negative sequence", k_long_tail, 2, -1, 0.0f, 1, "mtmd_helper_gen_audio: cannot reset the sequence\n"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        yue2_services svc;
        arch_context_ptr ctx = backbone().context(1024 * r.n_seq, r.n_seq);
        ASSERT_TRUE(ctx);
        helper_ptr h(mtmd_helper_gen_audio_init(ctx.get(), nullptr));
        ASSERT_TRUE(h);
        mtmd_helper_gen_audio_params p = song_request(r.text);
        p.seq_id = r.seq_id;
        p.cfg_scale = r.cfg;
        mtmd_log_lines log;
        // Start itself must refuse, before a prompt is decoded, and say why in an error line.
        EXPECT_EQ(mtmd_helper_gen_audio_start(h.get(), &p), r.rc);
        EXPECT_TRUE(log.has(r.message, NABLA_LOG_LEVEL_ERROR)) << (log.lines.empty() ? "" : log.lines.back());
        // the refused request left nothing to step through
        const float * next = nullptr;
        // next starts as null and must stay so: a step after a refused start fails without handing
        // out a pointer.
        EXPECT_EQ(mtmd_helper_gen_audio_step(h.get(), 0, nullptr, &next, nullptr), 1);
        EXPECT_EQ(next, nullptr);
    }
}

// These checks belong to init, so no helper comes back and the reason is found in the log alone.
TEST(Yue2Pipeline, BackbonesWithoutCodecTokensOrContextAreRefused) {
    yue2_services svc;
    arch_desc small = speech_backbone_desc({});
    // Declared before its context, so it is destroyed after it.
    const speech_backbone letters_only(speech_backbone_letters(small), "yue2-small");
    arch_context_ptr a = letters_only.context(64, 1);
    arch_context_ptr b = backbone().context(512, 1);   // 512 positions of 1024 trained
    struct row {
        const char * what;
        tarn_context * ctx;
        std::string message;
    };
    const row rows[] = {
        {"a vocabulary of letters", a.get(),
         "mtmd_helper_gen_audio: the vocab of the backbone has no yue2 codec tokens\n"},
        {"half the trained context", b.get(),
         "mtmd_helper_gen_audio: yue2 needs a context of 1024 positions per sequence, got 512 (use the default "
         "context size)\n"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        mtmd_log_lines log;
        helper_ptr h(mtmd_helper_gen_audio_init(r.ctx, nullptr));
        EXPECT_FALSE(h);
        EXPECT_TRUE(log.has(r.message, NABLA_LOG_LEVEL_ERROR)) << (log.lines.empty() ? "" : log.lines.back());
    }
}

// Finishing right after the prompt must fail before the flow is called, as there are no frames to
// give it.
TEST(Yue2Pipeline, ASongWithoutCodesCannotFinish) {
    yue2_services svc;
    arch_context_ptr ctx = backbone().context(1024, 1);
    helper_ptr h(mtmd_helper_gen_audio_init(ctx.get(), nullptr));
    ASSERT_TRUE(h);
    mtmd_helper_gen_audio_params p = song_request(k_long_tail);
    ASSERT_EQ(mtmd_helper_gen_audio_start(h.get(), &p), 0);
    ASSERT_EQ(decode_whole_prompt(h.get(), 8), 0);
    mtmd_log_lines log;
    EXPECT_EQ(mtmd_helper_gen_audio_finish(h.get()), 1);
    EXPECT_TRUE(log.has("mtmd_helper_gen_audio: yue2 stopped before the first code\n", NABLA_LOG_LEVEL_ERROR));
    EXPECT_TRUE(svc.fake.calls.empty());
}

// The request writes letters first and would reach the codes later. A scale is asked for, yet the
// text must match an unguided reference and the paired sequence must stay empty.
TEST(Yue2Pipeline, APromptEndingWithTheTailTokenWritesTextUnguidedFirst) {
    yue2_services svc;
    arch_context_ptr ctx = backbone().context(2048, 2);
    helper_ptr h(mtmd_helper_gen_audio_init(ctx.get(), nullptr));
    ASSERT_TRUE(h);
    const std::string text = "<|endoftext|>ab\ncd<abc>";
    mtmd_helper_gen_audio_params p = song_request(text);
    p.cfg_scale = 2.0f;
    ASSERT_EQ(mtmd_helper_gen_audio_start(h.get(), &p), 0);
    // the prompt in batches of 3: what is left after each
    std::vector<int32_t> left;
    int32_t n = 0;
    // Seven prompt tokens in batches of 3 leave 4, 1 and 0. A negative result also ends the loop
    // and then fails the comparison.
    do {
        n = mtmd_helper_gen_audio_decode_prompt(h.get(), 3);
        left.push_back(n);
    } while (n > 0);
    EXPECT_EQ(left, (std::vector<int32_t>{4, 1, 0}));
    // Asking again after the prompt is complete must report 0 and change nothing; the position
    // check at the end would show an extra token.
    EXPECT_EQ(mtmd_helper_gen_audio_decode_prompt(h.get(), 3), 0);
    // Below the text minimum of 32 tokens, so the end of the text cannot be drawn and the request
    // stays in its first phase.
    const int n_steps = 12;
    const std::vector<std::vector<float>> got = steps(h.get(), n_steps);

    // letters drawn with the text phase's settings from the request's own logits
    const std::vector<tarn_token> prompt = with(with({YUE2_TOKEN_BOS}, letters("ab\ncd")), {YUE2_TOKEN_TAIL});
    reference_sequence cond;
    cond.feed(prompt);
    // Seeded like the request, so the reference draws the same letters as long as both use up the
    // generator alike.
    std::mt19937 rng(p.seed);
    std::vector<tarn_token> hist;
    std::vector<std::vector<float>> want;
    for (int i = 0; i < n_steps; ++i) {
        const tarn_token t = reference_sample(cond.logits, yue2_text_sampler_defaults, false, false, hist, rng);
        ASSERT_LT(t, YUE2_TOKEN_BOS);
        hist.push_back(t);
        cond.feed({t});
        want.push_back(cond.hidden);
    }
    EXPECT_TRUE(same_rows(got, want, 1e-4));
    // the guidance sequence waits for the codec phase
    EXPECT_EQ(tarn_memory_seq_pos_max(tarn_get_memory(ctx.get()), 1), -1);
    // Seven prompt tokens and twelve letters end at position 18, so each step decoded exactly one
    // token.
    EXPECT_EQ(tarn_memory_seq_pos_max(tarn_get_memory(ctx.get()), 0), (tarn_pos) (prompt.size() + n_steps) - 1);
    // no code yet: nothing to render
    EXPECT_EQ(mtmd_helper_gen_audio_finish(h.get()), 1);
}
