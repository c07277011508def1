// The texts and special tokens that frame media in a prompt, per encoder family, and the choice of
// the preprocessors.
#include "mtmd-context.h"
#include "base/mtmd-log.h"
#include "loader/mtmd-projector-types.h"

#include <stdexcept>
#include <vector>

// Fills in the strings and token ids that frame images and audio in a prompt and installs the
// matching preprocessors. mtmd_init_vision and mtmd_init_audio each branch on the projector type;
// plain begin and end strings are set by texts, while slice and overview markers are resolved to
// ids by lookup_token. The vocabulary and the M-RoPE setting must be in place beforehand. In a
// context with both models vision has to come first, because one audio type copies the image
// strings.
tarn_token mtmd_context::lookup_token(const std::string & text) const {
    if (vocab == nullptr) {
        // The same -1 stands for a missing vocabulary and for text no token matches. The callers
        // here mostly store it unchecked, so the marker lists can contain -1.
        return -1;
    }
    const int32_t n_vocab = tarn_vocab_n_tokens(vocab);
    // A first try with a small buffer avoids sizing each piece in advance. A negative result
    // carries the size needed: -20 leads to a second call with 20 bytes.
    std::vector<char> buf(15);
    for (tarn_token id = 0; id < n_vocab; id++) {
        int32_t n = tarn_token_to_piece(vocab, id, buf.data(), (int32_t) buf.size(), 0, true);
        if (n < 0) {
            std::vector<char> big((size_t) -n);
            const int32_t check = tarn_token_to_piece(vocab, id, big.data(), (int32_t) big.size(), 0, true);
            NABLA_ASSERT(check == -n);
            // Lengths are compared first, so only a token whose whole piece equals the text
            // matches, not one that merely starts with it. The buffer is read by its length, not
            // up to a terminator.
            if ((size_t) check == text.size() && text.compare(0, text.size(), big.data(), (size_t) check) == 0) {
                return id;
            }
            continue;
        }
        if ((size_t) n == text.size() && text.compare(0, text.size(), buf.data(), (size_t) n) == 0) {
            // The scan goes upwards from 0, so the lowest id wins if several tokens share the same
            // piece.
            return id;
        }
    }
    return -1;
}

namespace {

void minicpmv_tokens(mtmd_context & ctx, int32_t version) {
    // Makes a list of one token, which holds -1 if the vocabulary lacks the text.
    auto one = [&ctx](const char * text) { return std::vector<tarn_token>{ctx.lookup_token(text)}; };
    switch (version) {
        // Version 0 leaves all marker lists as they are.
        case 0: return;
        // Here the slice markers go into slices_start and slices_end, and each slice image reuses
        // the overview's image markers.
        case 2:
            ctx.ov_img_first = one("<image>");
            ctx.ov_img_last = one("</image>");
            ctx.slices_start = one("<slice>");
            ctx.slices_end = one("</slice>");
            ctx.sli_img_start = ctx.ov_img_first;
            ctx.sli_img_end = ctx.ov_img_last;
            ctx.row_end = one("\n");
            ctx.ov_first = true;
            return;
        // In these versions the slice markers go around the single slice image, and slices_start
        // and slices_end are not set.
        case 3:
        case 4:
        case 5:
        case 6:
        case 100045:
            ctx.ov_img_first = one("<image>");
            ctx.ov_img_last = one("</image>");
            ctx.sli_img_start = one("<slice>");
            ctx.sli_img_end = one("</slice>");
            ctx.row_end = one("\n");
            ctx.ov_first = true;
            return;
        default: throw std::runtime_error(mtmd_string_format("unsupported minicpmv version: %d\n", version));
    }
}

void texts(std::string & beg, std::string & end, const char * b, const char * e) {
    beg = b;
    end = e;
}

}   // namespace

void mtmd_init_vision(mtmd_context & ctx) {
    NABLA_ASSERT(ctx.model_v != nullptr);
    // Dropped first, so that an exception in the switch leaves the context without a preprocessor
    // instead of with one from an earlier setup.
    ctx.image_preproc.reset();
    const mtmd_model & m = *ctx.model_v;
    const int32_t type = m.proj_type;
    auto one = [&ctx](const char * text) { return std::vector<tarn_token>{ctx.lookup_token(text)}; };
    // Changed only in the branch that probes the vocabulary, yet handed to the preprocessor
    // selection for every type.
    bool has_begin_of_image = false;
    switch (type) {
        case PROJECTOR_TYPE_INKLING:
        case PROJECTOR_TYPE_INKLING2V: ctx.img_beg = "<|content_image|>"; break;
        case PROJECTOR_TYPE_RESAMPLER: minicpmv_tokens(ctx, m.hparams.minicpmv_version); break;
        case PROJECTOR_TYPE_QWEN2VL_MERGER:
        case PROJECTOR_TYPE_LING3VL:
        case PROJECTOR_TYPE_QWEN25VL_MERGER:
        case PROJECTOR_TYPE_MIMOVL:
        case PROJECTOR_TYPE_MAGEVL:
        case PROJECTOR_TYPE_QWEN3VL_MERGER:
        case PROJECTOR_TYPE_YOUTUVL: texts(ctx.img_beg, ctx.img_end, "<|vision_start|>", "<|vision_end|>"); break;
        // This family is framed by token ids alone; img_beg and img_end keep their values.
        case PROJECTOR_TYPE_STEP3VL:
            ctx.ov_img_first = one("<im_start>");
            ctx.ov_img_last = one("<im_end>");
            ctx.sli_img_start = one("<patch_start>");
            ctx.sli_img_end = one("<patch_end>");
            ctx.row_end = one("<patch_newline>");
            break;
        case PROJECTOR_TYPE_GEMMA3:
        case PROJECTOR_TYPE_GEMMA3NV: texts(ctx.img_beg, ctx.img_end, "<start_of_image>", "<end_of_image>"); break;
        case PROJECTOR_TYPE_GEMMA4V:
        case PROJECTOR_TYPE_GEMMA4UV: texts(ctx.img_beg, ctx.img_end, "<|image>", "<image|>"); break;
        case PROJECTOR_TYPE_IDEFICS3:
            // Three separate lookups are needed because lookup_token finds a single token, never a
            // sequence.
            ctx.ov_img_first = {ctx.lookup_token("\n\n"), ctx.lookup_token("<fake_token_around_image>"),
                                ctx.lookup_token("<global-img>")};
            ctx.ov_img_last = one("<fake_token_around_image>");
            ctx.row_end = one("\n");
            // The two placeholders take numbers: 1 and 2 give
            // <fake_token_around_image><row_1_col_2>.
            ctx.sli_img_template = "<fake_token_around_image><row_%d_col_%d>";
            break;
        case PROJECTOR_TYPE_PIXTRAL: ctx.img_end = "[IMG_END]"; break;
        case PROJECTOR_TYPE_INTERNVL:
        case PROJECTOR_TYPE_NEMOTRON_OMNI:
        case PROJECTOR_TYPE_SENSENOVA_U1: texts(ctx.img_beg, ctx.img_end, "<img>", "</img>"); break;
        case PROJECTOR_TYPE_TARN4:
            texts(ctx.img_beg, ctx.img_end, "<|image_start|>", "<|image_end|>");
            MTMD_LOG_WARN("%s: tarn 4 vision is known to have degraded quality:\n    "
                          "see the projector's model card for the known problems\n",
                          "init_vision");
            break;
        case PROJECTOR_TYPE_LFM2:
            texts(ctx.img_beg, ctx.img_end, "<|image_start|>", "<|image_end|>");
            ctx.sli_img_template = "<|img_row_%d_col_%d|>";
            ctx.ov_img_first = one("<|img_thumbnail|>");
            break;
        case PROJECTOR_TYPE_LFM3VL:
            texts(ctx.img_beg, ctx.img_end, "<|vision_start|>", "<|vision_end|>");
            // Video strings are set in addition to the image ones, with the same text.
            texts(ctx.vid_beg, ctx.vid_end, "<|vision_start|>", "<|vision_end|>");
            break;
        case PROJECTOR_TYPE_KIMIVL: texts(ctx.img_beg, ctx.img_end, "<|media_start|>", "<|media_end|>"); break;
        case PROJECTOR_TYPE_PADDLEOCR: texts(ctx.img_beg, ctx.img_end, "<|IMAGE_START|>", "<|IMAGE_END|>"); break;
        case PROJECTOR_TYPE_LIGHTONOCR: texts(ctx.img_beg, ctx.img_end, "<|im_start|>", "<|im_end|>"); break;
        case PROJECTOR_TYPE_DOTS_OCR:
        case PROJECTOR_TYPE_DOTS3NOTE_V: texts(ctx.img_beg, ctx.img_end, "<|img|>", "<|endofimg|>"); break;
        case PROJECTOR_TYPE_DEEPSEEKOCR:
        case PROJECTOR_TYPE_DEEPSEEKOCR2:
        case PROJECTOR_TYPE_GRANITE4_VISION: ctx.img_end = "\n"; break;
        case PROJECTOR_TYPE_GLM4V:
        case PROJECTOR_TYPE_GLM5V: texts(ctx.img_beg, ctx.img_end, "<|begin_of_image|>", "<|end_of_image|>"); break;
        case PROJECTOR_TYPE_YASA2: texts(ctx.img_beg, ctx.img_end, "<image>", "</image>"); break;
        case PROJECTOR_TYPE_KIMIK25:
        case PROJECTOR_TYPE_KIMIK3:
            // The vocabulary decides between the two spellings: if <|begin_of_image|> exists as a
            // token that pair is used, otherwise the media pair. The preprocessor selection
            // receives the same answer.
            has_begin_of_image = ctx.lookup_token("<|begin_of_image|>") >= 0;
            if (has_begin_of_image) {
                texts(ctx.img_beg, ctx.img_end, "<|begin_of_image|>", "<|end_of_image|>");
            } else {
                texts(ctx.img_beg, ctx.img_end, "<|media_begin|>", "<|media_end|>");
            }
            break;
        case PROJECTOR_TYPE_KIMIK31:
            // No probing for this type; the media pair is used whatever the vocabulary contains.
            texts(ctx.img_beg, ctx.img_end, "<|media_begin|>", "<|media_end|>");
            ctx.emit_image_size = true;
            break;
        case PROJECTOR_TYPE_HUNYUANVL:
            texts(ctx.img_beg, ctx.img_end, "<｜hy_place▁holder▁no▁100｜>", "<｜hy_place▁holder▁no▁101｜>");
            break;
        case PROJECTOR_TYPE_HY_V4_FLASH:
            // The M-RoPE demand applies only when a text model is attached, so a context without
            // one passes.
            if (ctx.text_model != nullptr && ctx.use_mrope != 1) {
                throw std::runtime_error("the hy_v4_flash projector needs a text model with M-RoPE rope sections");
            }
            texts(ctx.img_beg, ctx.img_end, "<｜hy_image▁start:opensource｜>", "<｜hy_image▁end:opensource｜>");
            break;
        case PROJECTOR_TYPE_EXAONE4_5: texts(ctx.img_beg, ctx.img_end, "<vision>", "</vision>"); break;
        case PROJECTOR_TYPE_MINICPMV4_6:
        case PROJECTOR_TYPE_MINICPMV4_7:
        case PROJECTOR_TYPE_MINICPM_OCR_1_0:
            // Takes over the version 3 marker set regardless of the version in hparams, then sets
            // one more flag that minicpmv_tokens leaves alone.
            minicpmv_tokens(ctx, 3);
            ctx.emit_image_id = true;
            break;
        case PROJECTOR_TYPE_MINIMAX_M3:
            texts(ctx.img_beg, ctx.img_end, "]<]start of image[>[", "]<]end of image[>[");
            break;
        case PROJECTOR_TYPE_MUSE_GLIMMER: texts(ctx.img_beg, ctx.img_end, "<|image_start|>", "<|image_end|>"); break;
        case PROJECTOR_TYPE_COHERE2V:
            texts(ctx.img_beg, ctx.img_end, "<|START_OF_IMG|>", "<|END_OF_IMG|>");
            ctx.sli_img_end = one("<|IMG_LINE_BREAK|>");
            // One line-break token closes both the slices and the overview, so it is looked up
            // once and copied.
            ctx.ov_img_last = ctx.sli_img_end;
            break;
        default:
            // no texts; the selection below names the types it does not know
            break;
    }
    // Runs after the switch because it needs has_begin_of_image.
    ctx.image_preproc = mtmd_select_image_preprocessor(type, m.hparams, has_begin_of_image);
    NABLA_ASSERT(ctx.image_preproc != nullptr);
}

void mtmd_init_audio(mtmd_context & ctx) {
    NABLA_ASSERT(ctx.model_a != nullptr);
    // As for vision, an exception further down leaves no preprocessor from an earlier setup
    // behind.
    ctx.audio_preproc.reset();
    MTMD_LOG_WARN("%s: audio input is in experimental stage and may have reduced quality:\n    "
                  "see the projector's model card for the known problems\n",
                  "init_audio");
    const mtmd_model & m = *ctx.model_a;
    const int32_t type = m.proj_type;
    switch (type) {
        case PROJECTOR_TYPE_INKLING: texts(ctx.aud_beg, ctx.aud_end, "<|content_audio_input|>", "<|audio_end|>"); break;
        case PROJECTOR_TYPE_GEMMA4A:
        case PROJECTOR_TYPE_GEMMA4UA: texts(ctx.aud_beg, ctx.aud_end, "<|audio>", "<audio|>"); break;
        case PROJECTOR_TYPE_QWEN2A:
        case PROJECTOR_TYPE_QWEN25O:
        case PROJECTOR_TYPE_HIGGS_AUDIO: texts(ctx.aud_beg, ctx.aud_end, "<|audio_bos|>", "<|audio_eos|>"); break;
        case PROJECTOR_TYPE_QWEN3A: texts(ctx.aud_beg, ctx.aud_end, "<|audio_start|>", "<|audio_end|>"); break;
        case PROJECTOR_TYPE_VIBEVOICE_ASR:
            texts(ctx.aud_beg, ctx.aud_end, "<|object_ref_start|>", "<|object_ref_end|>");
            break;
        // Only the opening text is set; aud_end keeps its value.
        case PROJECTOR_TYPE_VOXTRAL: ctx.aud_beg = "[BEGIN_AUDIO]"; break;
        case PROJECTOR_TYPE_MUSICFLAMINGO: ctx.aud_beg = "<sound>"; break;
        case PROJECTOR_TYPE_DOTS3NOTE_A:
            texts(ctx.aud_beg, ctx.aud_end, "<|audio_comp_start|>", "<|audio_comp_end|>");
            break;
        case PROJECTOR_TYPE_LFM3A:
            // Borrows the image strings, which are filled only if mtmd_init_vision has already
            // run. Without a vision model the audio strings stay as they are.
            if (ctx.model_v != nullptr) {
                ctx.aud_beg = ctx.img_beg;
                ctx.aud_end = ctx.img_end;
            }
            break;
        case PROJECTOR_TYPE_MIMO_AUDIO:
            texts(ctx.aud_beg, ctx.aud_end, "<|mimo_audio_start|>", "<|mimo_audio_end|>");
            break;
        case PROJECTOR_TYPE_MUSE_SPARK_AUDIO:
            texts(ctx.aud_beg, ctx.aud_end, "<|soft_audio_start|>", "<|soft_audio_end|>");
            break;
        // These types are accepted without framing texts. They have to be listed, because the
        // default branch throws; a new audio type needs a case here even when it has no markers.
        case PROJECTOR_TYPE_ULTRAVOX:
        case PROJECTOR_TYPE_GLMA:
        case PROJECTOR_TYPE_MERALION:
        case PROJECTOR_TYPE_VOXTRAL_RT:
        case PROJECTOR_TYPE_MOSHI:
        case PROJECTOR_TYPE_LFM2A:
        case PROJECTOR_TYPE_D1OMNI_A:
        case PROJECTOR_TYPE_PARAKEET:
        case PROJECTOR_TYPE_GRANITE_SPEECH:
        case PROJECTOR_TYPE_NEMOTRON_TRANSCRIBE:
        case PROJECTOR_TYPE_QWEN3TTS_SPKENC:
        case PROJECTOR_TYPE_POCKETTTS_SPKENC:
        case PROJECTOR_TYPE_ZONOS3_SPKENC:
        case PROJECTOR_TYPE_VOXCPM2_SPKENC:
        case PROJECTOR_TYPE_FISH_S2_SPKENC:
        case PROJECTOR_TYPE_CHATTERBOX_SPKENC: break;
        default:
            throw std::runtime_error(
                mtmd_string_format("%s: unexpected audio projector type %d\n", "init_audio", type));
    }
    // A missing name and a null tensor both count as no perceiver, so the selection is told of one
    // only when the tensor is really there.
    const auto query = m.named_tensors.find("a.cenc.perceiver.pre_attention_query");
    const bool has_perceiver = query != m.named_tensors.end() && query->second != nullptr;
    mtmd_audio_preproc_choice choice = mtmd_select_audio_preprocessor(type, m.hparams, has_perceiver);
    // The selection may return no preprocessor; audio_preproc then stays null, and
    // mtmd_audio_batch_prepare fails for any chunk that has a mel source. Otherwise the thread
    // count and scheduler are set before initialize(), so that they are in place when it runs.
    if (choice.preproc) {
        choice.preproc->params.n_threads = ctx.n_threads;
        choice.preproc->params.sched = ctx.backends ? ctx.backends->sched : nullptr;
        choice.preproc->initialize();
    }
    // Handed to the context only after initialize() has returned, so a preprocessor whose setup
    // threw is never installed.
    ctx.audio_preproc = std::move(choice.preproc);
}
