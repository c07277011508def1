// The working record of one mtmd_tokenize call: the prompt cut at its media markers, the media
// groups, the soundtracks of lazy videos and the chunks being built. The image side of add_media
// lives in mtmd-tokenizer-image.cpp, the audio side in mtmd-tokenizer-audio.cpp.
#pragma once

#include "image/mtmd-bitmap.h"
#include "mtmd-chunks.h"
#include "mtmd-context.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

// One run of prompt text, or one medium (empty text).
struct mtmd_input_part {
    std::string text;
    const mtmd_bitmap * bitmap = nullptr;   // borrowed; null for text
    bool parse_special = false;
};

// The pieces of one video's soundtrack; they slice a single encoded track between them.
struct mtmd_soundtrack_group {
    std::vector<const mtmd_bitmap *> pieces;
    std::shared_ptr<mtmd_audio_track> track;   // made when the first piece is processed
    uint64_t n_samples_seen = 0;
    uint32_t n_tokens_emitted = 0;
};

struct mtmd_bitmap_deleter {
    void operator()(mtmd_bitmap * bitmap) const { mtmd_bitmap_free(bitmap); }
};
struct mtmd_free_deleter {
    void operator()(char * text) const { std::free(text); }
};

struct mtmd_tokenizer {
    mtmd_tokenizer(mtmd_context * ctx, const mtmd_input_text & text, const mtmd_bitmap ** bitmaps, size_t n_bitmaps);

    // Builds the chunks and moves them into output: 0, or 2 with output untouched. Throws
    // std::runtime_error for a bad prompt.
    int32_t tokenize(mtmd_input_chunks & output);

    // Tokenizes without the prompt's BOS/EOS and appends the tokens.
    void add_text(const std::string & text, bool parse_special);
    // Appended to the last chunk when it is a text chunk, else as a new text chunk.
    void add_text_tokens(const std::vector<tarn_token> & tokens);
    // One group of one or two bitmaps into chunks and marker texts: 0, or 2 after logging.
    int32_t add_media(const std::vector<const mtmd_bitmap *> & bitmaps);

    mtmd_context * ctx;
    std::string input_text;
    bool add_special;
    bool parse_special;
    const tarn_vocab * vocab;
    std::vector<const mtmd_bitmap *> bitmaps;
    std::vector<mtmd_input_part> parts;
    std::vector<std::unique_ptr<mtmd_bitmap, mtmd_bitmap_deleter>> owned_bitmaps;
    std::vector<std::unique_ptr<char, mtmd_free_deleter>> owned_texts;
    std::vector<mtmd_soundtrack_group> soundtracks;
    std::map<const mtmd_bitmap *, size_t> soundtrack_of;
    std::vector<mtmd_input_chunk> chunks;
    int32_t next_id = 0;

private:
    void split_at_markers();
    void expand_lazy_bitmaps();
    std::vector<std::vector<const mtmd_bitmap *>> mtmd_group_mergeable_bitmaps(int32_t n_merge);
    void add_special_tokens();

    // image side
    int32_t add_image(const std::vector<const mtmd_bitmap *> & bitmaps);
    std::vector<mtmd_input_chunk> split_batch_to_chunk(mtmd_image_preproc_out & out, const std::string & id) const;
    void add_grouped_image(mtmd_image_preproc_out & out, const std::string & id);
    mtmd_input_chunk mtmd_slice_to_chunk(mtmd_image_f32 && entry, const std::string & id) const;

    // audio side
    int32_t add_audio(const mtmd_bitmap * bitmap);
    int32_t add_voice(const mtmd_bitmap * bitmap);
    int32_t add_soundtrack_piece(mtmd_soundtrack_group & group, const mtmd_bitmap * bitmap);
};

// The token ids of one text; throws std::runtime_error when the count does not fit 32 bits.
std::vector<tarn_token> mtmd_tokenize_text(const tarn_vocab * vocab, const std::string & text, bool add_special,
                                           bool parse_special);
