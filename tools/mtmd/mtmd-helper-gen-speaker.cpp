// The speaker reference of a speech request turned into conditioning rows by the multimodal
// encoder: the reference is tokenized alone behind the context's media marker and its audio chunk
// encoded.
#include "mtmd-context.h"
#include "mtmd-helper-gen-pipeline.h"
#include "mtmd-log.h"

#include <memory>

namespace {

struct chunks_free {
    void operator()(mtmd_input_chunks * c) const { mtmd_input_chunks_free(c); }
};

}   // namespace

bool mtmd_gen_audio_pipeline::encode_speaker(const mtmd_bitmap * speaker, std::vector<float> & out) {
    out.clear();
    if (speaker == nullptr) {
        return false;
    }
    // a built-in voice brings its rows along; a recorded sample needs the audio encoder
    if (mctx == nullptr || (!mtmd_bitmap_is_precomputed(speaker) && !mtmd_support_audio(mctx))) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "mmproj has no speaker/audio encoder\n");
        return false;
    }
    std::unique_ptr<mtmd_input_chunks, chunks_free> chunks(mtmd_input_chunks_init());
    if (!chunks) {
        return false;
    }
    const char * marker = mtmd_get_media_marker(mctx);
    mtmd_input_text text;
    text.text = marker;
    text.length = std::char_traits<char>::length(marker);
    text.add_special = false;
    text.parse_special = true;
    const mtmd_bitmap * bitmaps[1] = {speaker};
    if (mtmd_tokenize(mctx, chunks.get(), &text, bitmaps, 1) != 0) {
        return false;
    }
    for (size_t i = 0; i < mtmd_input_chunks_size(chunks.get()); i++) {
        const mtmd_input_chunk * chunk = mtmd_input_chunks_get(chunks.get(), i);
        if (mtmd_input_chunk_get_type(chunk) != MTMD_INPUT_CHUNK_TYPE_AUDIO) {
            continue;
        }
        if (mtmd_encode_chunk(mctx, chunk) != 0) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "speaker encode failed\n");
            return false;
        }
        const size_t n = (size_t) tarn_model_n_embd_inp(model) * mtmd_input_chunk_get_n_tokens(chunk);
        // rows of another width than the backbone's input (a voice made for another model) would
        // be read past the encoder's output
        if (mctx->output_embd.size() < n) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "speaker rows hold %zu values, the backbone takes %zu\n",
                           mctx->output_embd.size(), n);
            return false;
        }
        const float * embd = mtmd_get_output_embd(mctx);
        out.assign(embd, embd + n);
        return true;
    }
    return false;
}
