// What a text model with its multimodal context can serve.
#include "mtmd.h"

// Without a multimodal context the answer is text only: completion and chat.
mtmd_helper_caps mtmd_helper_get_caps(const tarn_model * model, mtmd_context * ctx) {
    mtmd_helper_caps c{};
    c.completion = true;
    c.chat = true;
    if (ctx == nullptr) {
        return c;
    }
    c.vision = mtmd_support_vision(ctx);
    c.audio = mtmd_support_audio(ctx);
    c.audio_stream = mtmd_support_audio_stream(ctx);
    c.video = c.vision;
    const int32_t family = mtmd_get_gen_audio_info(ctx).family;
    c.gen_audio = family != MTMD_GEN_FAMILY_NONE;
    c.gen_audio_qwen3tts_pockettts = family == MTMD_GEN_FAMILY_QWEN3TTS || family == MTMD_GEN_FAMILY_POCKETTTS;
    c.moshi_duplex = c.audio_stream && family == MTMD_GEN_FAMILY_MOSHI;
    const bool has_template = model != nullptr && tarn_model_chat_template(model, nullptr) != nullptr;
    // A speech generator without a chat template serves neither chat nor completion; a null model
    // counts as having no template. Otherwise chat stays on, and completion also needs a realtime
    // delay of zero tokens or a null model.
    if (c.gen_audio && !has_template) {
        c.chat = false;
        c.completion = false;
    } else {
        c.completion = model == nullptr || tarn_model_realtime_delay_tokens(model) == 0;
    }
    return c;
}
