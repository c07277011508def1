// The kokoro encode of the sub-context: stage graphs 0, 1 and 2 around the CPU duration predictor
// and harmonic source, then the inverse transform into samples.
#include "models.h"
#include "base/mtmd-log.h"
#include "encoders/blocks/mtmd-subcontext.h"

#include <vector>

// Runs three graph stages with CPU work between them: stage 0 encodes the tokens, the duration
// predictor turns that into F frames, stage 1 gives pitch and energy inputs for those frames, and
// stage 2 gives the spectrum that the inverse transform writes to out_audio. Any failed check or
// stage returns false before out_audio is written.
bool mtmd_subctx::encode_kokoro(const mtmd_encode_params & params) {
    const char * func = "encode_kokoro";
    if (params.codes == nullptr || params.feats == nullptr || params.gen_state == nullptr ||
        params.out_audio == nullptr) {
        MTMD_LOG_ERROR("%s: kokoro takes the phoneme tokens and their backbone states\n", func);
        return false;
    }
    const std::vector<int32_t> & tokens = *params.codes;
    const std::vector<float> & feats = *params.feats;
    const int T = (int) tokens.size();
    const int64_t n_embd = kokoro_tensor(*model, "a.gen.bert_enc.weight")->ne[0];
    // For n_embd = 768 and T = 10 the size must be 256 + 7680 = 7936. This check is what makes the
    // fixed offsets below valid.
    if (T < 2 || feats.size() != (size_t) (256 + n_embd * T)) {
        MTMD_LOG_ERROR("%s: expected a voice row of %d values, then %d values for each of the %d tokens\n", func, 256,
                       (int) n_embd, T);
        return false;
    }
    const int64_t n_vocab = kokoro_tensor(*model, "a.gen.text.embedding.weight")->ne[1];
    for (const int32_t id : tokens) {
        if (id < 0 || id >= n_vocab) {
            MTMD_LOG_ERROR("%s: phoneme token out of range (%d, vocabulary size %lld)\n", func, id,
                           (long long) n_vocab);
            return false;
        }
    }
    // The first 128 values style stage 2, the next 128 style the duration predictor and stage 1,
    // and the token states start at offset 256.
    const std::vector<float> dec_style(feats.begin(), feats.begin() + 128);
    const std::vector<float> pred_style(feats.begin() + 128, feats.begin() + 256);

    mtmd_image_f32_batch batch;
    batch.is_audio = true;
    batch.entries.emplace_back();
    mtmd_encode_params ep = params;
    ep.imgs = &batch;
    ep.gen_process = MTMD_SUBCTX_GEN_PROCESS_GEN_WAV;
    ep.out_embd = nullptr;
    // The copied parameters carry no output pointers, because a stage's results come back through
    // the vectors listed in its outputs.
    ep.out_audio = nullptr;
    auto run = [&](mtmd_kokoro_stage & st) {
        ep.kokoro_stage = &st;
        const bool ok = encode(ep);
        if (!ok) {
            MTMD_LOG_ERROR("%s: stage %d failed\n", func, st.sizes[0]);
        }
        return ok;
    };

    std::vector<float> text;
    mtmd_kokoro_stage s0;
    s0.sizes = {0, T, 0, 0};
    s0.tokens = &tokens;
    s0.outputs = {{"out_text", &text}};
    if (!run(s0)) {
        return false;
    }
    // the duration predictor reads 512 values per token
    if (text.size() != (size_t) T * 512) {
        MTMD_LOG_ERROR("%s: the text encoder gives %zu values for %d tokens, expected 512 each\n", func, text.size(),
                       T);
        return false;
    }
    std::vector<float> x;
    std::vector<float> asr;
    // F is known only here, so the graphs of stages 1 and 2 cannot be sized any earlier.
    const int F = kokoro_predict_durations(*model, feats.data() + 256, (int) n_embd, text.data(), T, pred_style.data(),
                                           params.speed, x, asr);

    std::vector<float> f0;
    std::vector<float> n;
    mtmd_kokoro_stage s1;
    s1.sizes = {1, T, F, 0};
    s1.inputs = {{"inp_x", &x}, {"inp_style", &pred_style}};
    s1.outputs = {{"out_f0", &f0}, {"out_n", &n}};
    if (!run(s1)) {
        return false;
    }
    // Both curves hold two values per frame, so F = 100 needs 200 of each.
    if (f0.size() != (size_t) 2 * F || n.size() != (size_t) 2 * F) {
        MTMD_LOG_ERROR("%s: the predictor gives %zu and %zu values for %d frames, expected %d each\n", func, f0.size(),
                       n.size(), F, 2 * F);
        return false;
    }
    std::vector<float> har;
    const int n_har = kokoro_harmonic_source(*model, f0, params.gen_state->rng, har);

    std::vector<float> spec;
    mtmd_kokoro_stage s2;
    // n_har comes from the harmonic source, which itself needs stage 1's f0, hence the strict
    // order of the stages.
    s2.sizes = {2, T, F, n_har};
    s2.inputs = {{"inp_asr", &asr}, {"inp_style", &dec_style}, {"inp_f0", &f0}, {"inp_n", &n}, {"inp_har", &har}};
    s2.outputs = {{"out_spec", &spec}};
    if (!run(s2)) {
        return false;
    }
    kokoro_istft(spec, *params.out_audio);
    return true;
}
