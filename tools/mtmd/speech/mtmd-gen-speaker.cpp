// A speaker reference turned into conditioning rows by the multimodal encoder: the reference is
// tokenized alone behind the context's media marker and its audio chunk encoded.
#include "image/mtmd-bitmap.h"
#include "context/mtmd-context.h"
#include "mtmd-gen-audio.h"
#include "base/mtmd-log.h"

#include <cstring>
#include <memory>

namespace {

struct chunks_free {
    void operator()(mtmd_input_chunks * c) const { mtmd_input_chunks_free(c); }
};

}   // namespace

bool mtmd_gen_encode_speaker(mtmd_context * mctx, const mtmd_bitmap * speaker, const char * text, int32_t n_embd_inp,
                             std::vector<float> * out) {
    out->clear();
    if (speaker == nullptr || n_embd_inp <= 0) {
        return false;
    }
    // a built-in voice brings its rows along; a recorded sample needs the audio encoder
    if (mctx == nullptr || (!mtmd_bitmap_is_precomputed(speaker) && !mtmd_support_audio(mctx))) {
        MTMD_LOG_ERROR("mtmd_helper_gen_audio: mmproj has no speaker/audio encoder\n");
        return false;
    }
    // the transcript goes on a copy: the caller's reference stays as it was handed over
    mtmd_bitmap with_text = *speaker;
    mtmd_bitmap_set_text(&with_text, text);
    std::unique_ptr<mtmd_input_chunks, chunks_free> chunks(mtmd_input_chunks_init());
    if (!chunks) {
        return false;
    }
    const char * marker = mtmd_get_media_marker(mctx);
    mtmd_input_text in;
    in.text = marker;
    in.length = std::strlen(marker);
    in.add_special = false;
    in.parse_special = true;
    const mtmd_bitmap * bitmaps[1] = {&with_text};
    if (mtmd_tokenize(mctx, chunks.get(), &in, bitmaps, 1) != 0) {
        return false;
    }
    for (size_t i = 0; i < mtmd_input_chunks_size(chunks.get()); i++) {
        const mtmd_input_chunk * chunk = mtmd_input_chunks_get(chunks.get(), i);
        if (mtmd_input_chunk_get_type(chunk) != MTMD_INPUT_CHUNK_TYPE_AUDIO) {
            continue;
        }
        if (mtmd_encode_chunk(mctx, chunk) != 0) {
            MTMD_LOG_ERROR("mtmd_helper_gen_audio: speaker encode failed\n");
            return false;
        }
        const size_t n = (size_t) n_embd_inp * mtmd_input_chunk_get_n_tokens(chunk);
        // rows of another width than the backbone's input would be read past the encoder's output
        if (mctx->output_embd.size() < n) {
            MTMD_LOG_ERROR("mtmd_helper_gen_audio: speaker rows hold %zu values, the backbone takes %zu\n",
                           mctx->output_embd.size(), n);
            return false;
        }
        const float * embd = mtmd_get_output_embd(mctx);
        out->assign(embd, embd + n);
        return true;
    }
    return false;
}
